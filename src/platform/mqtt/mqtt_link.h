#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/mqtt/mqtt_config.h"
#include "platform/server.h"

struct mosquitto;
struct mosquitto_message;

namespace vk::mqtt {

/// Where a data-access object's notifications go; the handler runs on the UI thread.
struct Listener {
  std::function<void(const std::string& name)> handler;
};

/// The last message received on a topic.
struct Message {
  std::string payload;  // at most kMaxPayloadBytes + 1 bytes of it, so a longer one is seen as such
  std::chrono::steady_clock::time_point received;
  uint64_t serial = 0;  // rising from 1 over the link's messages: tells one arrival from the next
};

/// One broker connection, shared by the objects of the stations placed on it (the
/// server spreads the stations over several, see mqtt_server.h). With a state topic
/// in its config it also carries the host's state: online on every connection, a
/// will of offline, and offline before a clean stop.
///
/// A thread of its own runs libmosquitto's network loop: it connects, reconnects
/// after a loss (waits from reconnect_min doubling to reconnect_max, a new client
/// session each time) and subscribes again every filter that is held. It never calls
/// into the control: messages land in a per-topic cache, and a message on a topic
/// that a listener registered is posted to the TaskQueue (one pending notification
/// per registration at a time; the handler reads the cache's latest value anyway).
///
/// What the link wrote and the broker acknowledged it keeps, by topic (the FromPlc
/// records). After every (re)connection, before any read of the topic is answered,
/// it compares what the broker hands over with the subscription: where the broker
/// holds an older copy (a crash with persistence) or nothing (a restart without it),
/// it publishes its own again at once. A topic that another client wrote since is
/// left as that client wrote it.
///
/// Subscriptions are per station ("PREFIX/STATION/+"), held by subscribers (one per
/// server object); the filter is subscribed at the broker while anyone holds it and
/// unsubscribed, its cache dropped, when the last subscriber lets go.
///
/// Every other member is called on the UI thread. None of them waits longer than
/// the wait it is given; while the connection is down they raise at once
/// (error kNotConnected, "MQTT broker not connected: <reason>").
///
/// A broker that stops answering (frozen, overloaded) keeps its connection for a
/// while: after one write that it did not acknowledge in time, the link holds it as
/// not answering, and every write (and every wait for a subscription) raises at once
/// (kNotAnswering, "MQTT broker not answering: ...") until the broker shows it runs
/// again: any acknowledgement (the late one of that write included) or message from
/// it, or a new session. So a frozen broker costs the process one time-out, not one
/// per station. Reads from the cache go on meanwhile.
class MqttLink : public std::enable_shared_from_this<MqttLink> {
 public:
  using EventHandler = std::function<void(const std::string& line)>;
  /// Who holds a filter: any number the caller chooses, one per server object.
  using Subscriber = uint64_t;

  /// `queue` must outlive the link's thread (Stop ends it). `on_event` receives the
  /// connection's events in words ("connected to localhost:1883"), on the UI thread;
  /// a failure to connect is told once per reason.
  MqttLink(MqttConfig config, TaskQueue& queue, EventHandler on_event);
  ~MqttLink();
  MqttLink(const MqttLink&) = delete;
  MqttLink& operator=(const MqttLink&) = delete;

  /// Starts the network thread; it connects at once.
  void Start();
  /// Ends the session (the host's state offline first, when it carries it) and the
  /// thread; every later call raises kNotConnected.
  void Stop();

  const MqttConfig& config() const { return config_; }

  bool up() const;
  /// False from a write's time-out until the broker is heard from again.
  bool answering() const;
  /// Raises kNotConnected with the reason unless the connection is up.
  void RequireUp() const;
  /// Waits, at most config().first_connect_wait and only on the first call of the
  /// process, for the outcome of the first connection attempt.
  void AwaitFirstOutcome();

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

  /// The last message of a topic, read in place: the link's lock is held while this
  /// lives, so keep it only to look at the message (no call into the link meanwhile).
  class Held {
   public:
    Held(std::unique_lock<std::mutex> lock, const Message* message)
        : lock_(std::move(lock)), message_(message) {}
    explicit operator bool() const { return message_ != nullptr; }
    const Message& operator*() const { return *message_; }
    const Message* operator->() const { return message_; }

   private:
    std::unique_lock<std::mutex> lock_;
    const Message* message_;
  };

  /// The last message on `topic`, which lies under the held `filter`; empty when
  /// none arrived. Waits at most `wait` while the broker has not yet confirmed the
  /// filter's subscription (once it has, the retained messages have come with it).
  /// Raises kNotConnected, kRefused (the broker refused the filter), kNotAnswering or
  /// kNoValue (no confirmation within `wait`).
  Held Last(const std::string& topic, const std::string& filter, std::chrono::milliseconds wait);

  /// Publishes `payload` retained with QoS 1 and returns once the broker has
  /// acknowledged it. Raises kNotConnected (also when the connection is lost
  /// meanwhile), kNotAcknowledged after `timeout`, kWriteFailed when the client
  /// library refuses it.
  void Publish(const std::string& topic, const std::string& payload,
               std::chrono::milliseconds timeout);

  /// Publishes `payload` with QoS 1 and returns at once: the acknowledgement is not
  /// awaited (the library sends it again within the session until the broker has it).
  /// Raises kNotConnected at once while the connection is down, kWriteFailed when the
  /// client library refuses it.
  void PublishNoWait(const std::string& topic, const std::string& payload, bool retain);

  /// The filters subscribed at the broker in this session, confirmed or not.
  std::set<std::string> BrokerFilters() const;

  /// The payload of the last message received on `topic` in this session, whether or
  /// not its filter's subscription is settled yet; nothing when none came. Never waits.
  std::optional<std::string> Cached(const std::string& topic) const;

  /// Forgets what this link delivered: after a reconnection it puts nothing back that
  /// it wrote before (another host of a pair delivers now).
  void ForgetDelivered();

 private:
  enum class FilterState { Off, Pending, Granted, Settled, Refused };
  struct Filter {
    std::set<Subscriber> subscribers;
    FilterState state = FilterState::Off;
  };
  /// A listener's registration on a topic. The notification posted for it holds it
  /// weakly: one dropped meanwhile notifies nobody.
  struct Registration {
    Subscriber subscriber;
    std::string name;
    std::weak_ptr<Listener> listener;
    std::atomic<bool> pending{false};  // a notification is posted and has not run yet
  };
  enum class Ticket { Waiting, Acked };

  // The network thread.
  void Run();
  /// One connection: from the new client to its loss. Returns the reason of the end;
  /// `reached` tells whether the broker accepted the connection on the way.
  std::string Session(bool& reached);
  bool Configure(mosquitto* m, std::string& why);
  /// Publishes the host's state (config_.state_topic), retained, QoS 1; the
  /// acknowledgement is not waited for. Network thread. The mid, 0 when refused.
  int PublishState(mosquitto* m, bool online);
  /// A clean end of a session that is up: the state offline, its acknowledgement
  /// awaited a moment (a clean disconnect sends no will).
  void Farewell(mosquitto* m);
  void EndSession(const std::string& why);
  /// Whether a filter's subscription was confirmed and awaits its retained messages.
  bool Confirmed() const;
  void Settle(mosquitto* m);
  void Subscribe(mosquitto* m, uint64_t session, const std::string& filter);
  void Unsubscribe(uint64_t session, const std::string& filter);
  void Event(const std::string& line);
  std::string Describe(int rc, int saved_errno) const;
  std::string Where() const;
  bool Stopping() const;

  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnLog(mosquitto*, void* self, int level, const char* text);
  void Received(mosquitto* m, const mosquitto_message& message);
  /// Publishes the last record this link delivered on `topic` again (retained, QoS 1,
  /// its acknowledgement not waited for), where the broker lost it or restored an
  /// older copy. Network thread, without mutex_.
  void PutBack(mosquitto* m, const std::string& topic, const std::string& payload);
  /// The broker has been heard from; under mutex_. Tells when it answers again.
  void Heard();
  void ApplySuback(const std::string& filter, int granted);

  const MqttConfig config_;
  TaskQueue& queue_;
  EventHandler on_event_;
  std::thread thread_;

  // The client of the current session; replaced only by the network thread, under
  // instance_mutex_, which the UI thread holds around its own library calls.
  std::mutex instance_mutex_;
  mosquitto* mosq_ = nullptr;
  uint64_t instance_session_ = 0;

  // Everything else, under mutex_.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool up_ = false;
  bool answering_ = true;
  std::string not_answering_;  // why, while answering_ is false
  bool first_outcome_ = false;
  bool first_wait_done_ = false;
  uint64_t session_ = 0;
  int64_t state_timestamp_ = 0;  // of the session's STATE messages, its will included
  std::chrono::steady_clock::time_point granted_at_;  // the last SUBACK that granted
  std::string reason_ = "connecting";
  std::string last_failure_told_;
  std::string connack_reason_;
  std::string last_log_error_;
  uint64_t serial_ = 0;  // of the last message received
  std::map<std::string, Filter> filters_;
  size_t granted_ = 0;  // filters in FilterState::Granted: looked at after every packet
  std::map<std::string, Message, std::less<>> cache_;
  std::map<std::string, std::vector<std::shared_ptr<Registration>>, std::less<>>
      registrations_;  // by topic
  /// The last payload this link wrote on each topic and the broker acknowledged; kept
  /// across sessions, so that after a reconnection it can be compared with what the
  /// broker holds. A write of unknown outcome, or one by another client since, makes
  /// it unknown (kept, so that the next write needs no allocation).
  struct Delivered {
    std::string payload;
    bool known = false;
  };
  std::map<std::string, Delivered, std::less<>> delivered_;
  size_t put_back_ = 0;  // records put back since it was last told
  // Network thread only, under mutex_: kept to spare an allocation per message.
  std::string filter_scratch_;
  std::vector<std::weak_ptr<Registration>> due_scratch_;
  std::map<int, std::string> subscribe_mids_;  // SUBSCRIBE sent, no SUBACK yet
  std::map<int, int> early_subacks_;           // SUBACKs that came before their mid was noted
  std::map<int, Ticket> tickets_;              // writes waiting for their PUBACK
  std::set<int> early_acks_;                   // PUBACKs that came before their write waited
  std::set<int> abandoned_;                    // writes given up; their late PUBACK is dropped
};

}  // namespace vk::mqtt
