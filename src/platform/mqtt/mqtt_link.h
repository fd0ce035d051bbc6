#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "platform/event_loop.h"
#include "platform/mqtt/delivered.h"
#include "platform/mqtt/link_event.h"
#include "platform/mqtt/mqtt_config.h"
#include "platform/mqtt/notices.h"
#include "platform/mqtt/session.h"
#include "platform/mqtt/subscriptions.h"

namespace vk::mqtt {

/// One broker connection, shared by the objects of the stations placed on it (the
/// server spreads the stations over several, see mqtt_server.h). Its rooms:
///
/// - the Session (session.h): connect, reconnect, keep-alive, not answering, the host's
///   state, the waits on the socket; all on the host's event loop, no thread;
/// - the SubscriptionTable (subscriptions.h): the station filters ("PREFIX/STATION/+")
///   held by subscribers (one per server object), subscribed at the broker while anyone
///   holds them and unsubscribed, their messages dropped, when the last lets go; the
///   listeners registered on topics, notified through the loop's queue (one pending
///   notification per registration at a time; the handler reads the latest anyway);
///   the last message of every topic under them;
/// - the DeliveredRecords (delivered.h): what it wrote and the broker acknowledged.
///   After every (re)connection, before any read of the topic is answered, it compares
///   what the broker hands over with the subscription and publishes its own again where
///   the broker holds an older copy or nothing;
/// - the texts of its errors and events: mqtt_errors.h, link_event.h.
///
/// Everything runs on the loop's thread: create and call it there. The network never
/// calls into the control: messages land in the table, notifications and events go
/// through the loop's queue. A call that waits (Publish, Last, AwaitFirstOutcome) waits
/// on this connection's socket only and never longer than the wait it is given; what
/// arrives meanwhile is kept and queued, never run inside the call. While the
/// connection is down every call raises at once (kNotConnected, "MQTT broker not
/// connected: <reason>").
///
/// A broker that stops answering (frozen, overloaded) keeps its connection for a while:
/// after one write that it did not acknowledge in time, the link holds it as not
/// answering, and every write (and every wait for a subscription) raises at once
/// (kNotAnswering, "MQTT broker not answering: ...") until the broker shows it runs
/// again: any acknowledgement (the late one of that write included) or message from it,
/// or a new session. So a frozen broker costs the connection one time-out, not one per
/// station. Reads from the table go on meanwhile.
class MqttLink : private SessionOwner {
 public:
  using EventHandler = std::function<void(const LinkEvent&)>;
  using Subscriber = SubscriptionTable::Subscriber;

  /// `loop` must outlive the link. `on_event` receives the connection's events, from
  /// the loop; a failure to connect is told once per cause. `connection` numbers the
  /// link in them (from 1).
  MqttLink(MqttConfig config, EventLoop& loop, EventHandler on_event, int connection = 1);
  ~MqttLink() override;
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  /// Connects: the first attempt now, its outcome later.
  void Start();
  /// Ends the session (the host's state offline first, when it carries it); every later
  /// call raises kNotConnected.
  void Stop();

  const MqttConfig& config() const { return config_; }
  int connection() const { return session_.connection(); }

  bool up() const { return session_.up(); }
  /// False from a write's time-out until the broker is heard from again.
  bool answering() const { return session_.answering(); }
  /// Raises kNotConnected with the reason unless the connection is up.
  void RequireUp() const;
  /// Waits, at most config().first_connect_wait and only on the first call, for the
  /// outcome of the first connection attempt.
  void AwaitFirstOutcome() { session_.AwaitFirstOutcome(); }

  /// `subscriber` holds the station filter `filter`; subscribes it when it is new.
  void WantFilter(Subscriber subscriber, const std::string& filter);
  /// `subscriber` lets go of `filter` and of its registrations under it.
  void DropFilter(Subscriber subscriber, const std::string& filter);
  /// `subscriber` lets go of everything.
  void DropSubscriber(Subscriber subscriber);

  /// Notifies `listener` with `name` for every later message on `topic`, once the
  /// subscriber holds the topic's filter (register first, then hold, so that no retained
  /// message slips in between).
  void Register(Subscriber subscriber, const std::shared_ptr<Listener>& listener,
                const std::string& topic, const std::string& name);
  void Unregister(Subscriber subscriber, const std::string& topic, const std::string& name);
  /// Whether `subscriber` has a registration on a topic under `filter`.
  bool HasRegistrations(Subscriber subscriber, const std::string& filter) const;

  /// The last message on `topic`, which lies under the held `filter`; null when none
  /// arrived. Waits at most `wait` while the broker has not yet confirmed the filter's
  /// subscription (once it has, the retained messages have come with it). Raises
  /// kNotConnected, kRefused (the broker refused the filter), kNotAnswering or kNoValue
  /// (no confirmation within `wait`). The message stays as it is until the next call
  /// into the link or the loop's next turn.
  const Message* Last(const std::string& topic, const std::string& filter,
                      std::chrono::milliseconds wait);

  /// Publishes `payload` retained with QoS 1 and returns once the broker has
  /// acknowledged it. Raises kNotConnected (also when the connection is lost
  /// meanwhile), kNotAnswering, kNotAcknowledged after `timeout`, kWriteFailed when the
  /// client library refuses it.
  void Publish(const std::string& topic, const std::string& payload,
               std::chrono::milliseconds timeout);
  /// Publishes `payload` with QoS 1, retained or not, and returns at once: the
  /// acknowledgement is not awaited, and the record is not one the link puts back after
  /// a broker restart (retained, it ends the put-back of what Publish delivered on the
  /// topic before). Raises at once kNotConnected, kNotAnswering or kWriteFailed.
  void PublishNoWait(const std::string& topic, const std::string& payload, bool retain);

  /// The filters subscribed at the broker in this session, confirmed or not.
  std::set<std::string> BrokerFilters() const { return subscriptions_.AtBroker(); }

  /// The last message on `topic` under a held filter, whether or not the filter's
  /// subscription has settled yet; null when none arrived. Never waits. It stays as it
  /// is until the next call into the link or the loop's next turn.
  const Message* Cached(const std::string& topic) const { return subscriptions_.Last(topic); }

  /// Forgets what this link delivered: after a reconnection it puts nothing back that it
  /// wrote before (another host of a pair delivers now).
  void ForgetDelivered() { delivered_.ForgetAll(); }

 private:
  void SessionUp() override;
  void SessionDown() override;
  void MessageArrived(const mosquitto_message& message) override;
  void SubscribeAnswered(int mid, bool granted) override;
  void SocketRead() override;

  void SubscribeAtBroker(const std::string& name, SubscriptionTable::Filter& filter);
  /// Settles the granted filters once the socket has been quiet a moment after the
  /// last read, or a while after the grant.
  void SettleWhenQuiet();
  void Settle();
  /// Publishes the record delivered before on `topic` again (retained, QoS 1, its
  /// acknowledgement not awaited).
  void PutBack(const char* topic, const std::string& payload);
  /// Raises unless a write may go out now.
  void RequireWritable() const;

  const MqttConfig config_;
  EventLoop& loop_;
  SubscriptionTable subscriptions_;
  DeliveredRecords delivered_;
  std::unique_ptr<EventLoop::LoopTimer> settle_timer_;
  std::chrono::steady_clock::time_point last_read_;
  std::string scratch_;  // spares an allocation per message
  Session session_;      // last: it calls into the rooms above
};

}  // namespace vk::mqtt
