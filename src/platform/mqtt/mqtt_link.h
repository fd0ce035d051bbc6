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
/// - the SubscriptionTable (subscriptions.h): the topics held by subscribers (one per
///   server object), each subscribed exactly (no wildcard) at the broker while anyone
///   holds it and unsubscribed, its message dropped, when the last lets go; the
///   listeners registered on topics, notified through the loop's queue (one pending
///   notification per registration at a time; the handler reads the latest anyway);
///   the last message of every topic held;
/// - settling: after each SUBSCRIBE the link sends a sync mark, a QoS 1 message to a
///   topic of its own that it subscribes too (config.sync_topic). The broker sends a
///   subscription's retained messages before anything it handles later on the
///   connection, so once the mark is back every topic subscribed before it is settled:
///   what the broker holds there has come, or it holds nothing;
/// - the DeliveredRecords (delivered.h): what it wrote and the broker acknowledged.
///   After every (re)connection, before any read of the topic is answered, it compares
///   what the broker hands over with the subscription and publishes its own again where
///   the broker holds an older copy of its own or nothing, once a session; then, and
///   only then, the connection's state says online (Session::SayOnline), so that a
///   station sees the copies before the new online;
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
/// A broker that stops answering (frozen, overloaded, its cable cut) keeps its
/// connection for a while: after one write that it did not acknowledge in time, or a
/// subscription it did not confirm in time, the link holds it as not answering, and
/// every write (and every wait for a subscription) raises at once (kNotAnswering, "MQTT
/// broker not answering: ...") until the broker shows it runs again: any
/// acknowledgement (the late one of that write included) or message from it, or a new
/// session. Every other connection to the same broker (the same BrokerHealth) is held
/// so too until any of them hears from it. So a frozen broker costs one time-out, not
/// one per station or per connection. Reads from the table go on meanwhile.
class MqttLink : private SessionOwner {
 public:
  using EventHandler = std::function<void(const LinkEvent&)>;
  using Subscriber = SubscriptionTable::Subscriber;

  /// `loop` must outlive the link. `on_event` receives the connection's events, from
  /// the loop; a failure to connect is told once per cause. `connection` numbers the
  /// link in them (from 1). `health` is shared by the connections to one broker (null:
  /// one of its own).
  MqttLink(MqttConfig config, EventLoop& loop, EventHandler on_event, int connection = 1,
           std::shared_ptr<BrokerHealth> health = nullptr);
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
  /// False from a write's time-out (on this connection or another to the broker) until
  /// the broker is heard from again.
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

  /// `station` goes through this connection: the host says so retained on
  /// `pointer_topic` ({"state":"<this connection's state topic>","connection":N}), in
  /// every session before the connection's state says online, and at once when it is
  /// online already.
  void Place(const std::string& station, const std::string& pointer_topic);

  /// The state that says this connection's last session ended ({"online":false,...}
  /// with its time, as its will); empty before any ended.
  std::string EndedState() const;

  /// The topics subscribed at the broker in this session, confirmed or not.
  std::set<std::string> BrokerFilters() const { return subscriptions_.AtBroker(); }
  /// How many topics the link keeps a message or a registration of.
  size_t KeptTopics() const { return subscriptions_.kept(); }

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
  void MessageArrived(const mosquitto_message& message, const mqtt5__property* properties) override;
  void SubscribeAnswered(int mid, int count, const bool* granted) override;
  void SocketRead() override;

  void SubscribeAtBroker(const std::string& name, SubscriptionTable::Filter& filter);
  /// Sends the next sync mark; the filters subscribed since the last one wait for it.
  void SendMark();
  /// A sync mark came back.
  void MarkArrived(std::string_view payload);
  /// Without sync marks: settles the granted filters once the socket has been quiet a
  /// moment after the last read, or a while after the grant.
  void SettleWhenQuiet();
  /// Settles the granted filters up to sync mark `mark`.
  void Settle(uint64_t mark = UINT64_MAX);
  /// The first settle of a session: the connection's state online.
  void SessionSettled();
  /// Publishes the record delivered before on `topic` again (retained, QoS 1, its
  /// acknowledgement not awaited).
  void PutBack(const char* topic, DeliveredRecords::Record& record);
  /// Raises unless a write may go out now.
  void RequireWritable() const;
  bool ByMarks() const { return !config_.sync_topic.empty() && !marks_failed_; }

  const MqttConfig config_;
  EventLoop& loop_;
  SubscriptionTable subscriptions_;
  DeliveredRecords delivered_;
  std::unique_ptr<EventLoop::LoopTimer> settle_timer_;
  std::chrono::steady_clock::time_point last_read_;
  std::string scratch_;  // spares an allocation per message

  // Sync marks. A mark's payload is "NONCE MARK": the nonce tells this link's marks from
  // any other client's on the topic.
  const uint64_t nonce_;
  uint64_t next_mark_ = 1;     // the next mark to send
  uint64_t pending_mark_ = 0;  // the mark the filters subscribed since the last one wait for
  uint64_t marks_back_ = 0;    // the highest mark come back in this session
  uint64_t session_mark_ = 0;  // the mark that settles the session's first subscriptions
  bool marks_failed_ = false;  // a mark did not come back in time: quiet settling instead
  std::chrono::steady_clock::time_point mark_sent_;
  std::unique_ptr<EventLoop::LoopTimer> mark_timer_;
  /// The topics of each SUBSCRIBE of several, by its mid, until its SUBACK.
  std::vector<std::pair<int, std::vector<std::string>>> batches_;
  /// The host's writes carry, on MQTT 5, its id and a sequence ("INSTANCE.SEQ": the
  /// process's instance, the link's count of writes), so that a copy tells whose it is.
  uint64_t writes_ = 0;
  DeliveredRecords::Origin OriginOf(const mqtt5__property* properties) const;
  /// The pointer topics of the stations placed here, and what they say.
  std::vector<std::string> pointers_;
  std::string pointer_payload_;
  void PublishPointer(const std::string& topic);

  Session session_;  // last: it calls into the rooms above
};

}  // namespace vk::mqtt
