#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.h"
#include "platform/mqtt/broker_health.h"
#include "platform/mqtt/link_event.h"
#include "platform/mqtt/mqtt_config.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

namespace vk::mqtt {

/// What a Session hands its owner, on the loop's thread: from the loop, or from inside
/// a wait on the session's socket. None of them may wait, nor call out of the backend.
struct SessionOwner {
  virtual ~SessionOwner() = default;
  /// The broker accepted the connection: subscribe again what is held.
  virtual void SessionUp() = 0;
  /// The session ended; nothing of it is taken into the next.
  virtual void SessionDown() = 0;
  /// `properties`: its MQTT 5 properties, null on MQTT 3.1.1.
  virtual void MessageArrived(const mosquitto_message& message,
                              const mqtt5__property* properties) = 0;
  /// The broker's SUBACK of the SUBSCRIBE `mid`: for each of its `count` topics, in
  /// their order, whether it was granted.
  virtual void SubscribeAnswered(int mid, int count, const bool* granted) = 0;
  /// The socket was read (after the messages of that read).
  virtual void SocketRead() = 0;
};

/// One broker connection over time, on the host's event loop: libmosquitto's client
/// served from the loop (its socket watched, a timer for the keep-alive and one for the
/// waits between attempts), never from a thread of its own. It connects at Start,
/// reconnects after a failure or a loss (a new client each time; waits from
/// reconnect_min doubling to reconnect_max, afresh after a session that was up), and
/// gives up an attempt that the broker does not answer within connect_timeout. With a
/// state topic in its config it connects with a will of offline on it, publishes
/// online when its owner says (SayOnline: once the records it delivered before are back
/// where the broker lost them), and offline before a clean stop.
///
/// It keeps whether the broker answers: after a write that was not acknowledged in time
/// (GiveUp) it is held as not answering until the broker is heard from (an
/// acknowledgement, a message) or a new session starts; and so is every other
/// connection of the process to the same broker (BrokerHealth), until any of them hears
/// from it.
///
/// It speaks MQTT 5 (config.mqtt5), and 3.1.1 from the first broker answer that refuses
/// MQTT 5 on. When the broker ends a session because another client connected with
/// the same client id (MQTT 5's reason 0x8E; on 3.1.1, config.short_sessions sessions in
/// a row that the broker closed within config.short_session of their start), it tells
/// ClientIdInUse and waits from taken_over_min doubling to taken_over_max before the
/// next attempt, so that the two clients do not fight; ClientIdFree once a session has
/// stayed up for taken_over_calm.
///
/// Waits. A call that must wait for the broker waits on this session's socket alone
/// (WaitStep), never on the loop: what arrives meanwhile goes to the owner, which only
/// keeps it and queues its notifications, so nothing else runs inside the wait and
/// ticks never nest. Its events (LinkEvent) are posted to the loop, never told inside a
/// call.
class Session {
 public:
  using Clock = std::chrono::steady_clock;
  using EventHandler = std::function<void(const LinkEvent&)>;

  /// A wait on the socket looks up at least this often (see WaitStep).
  static constexpr std::chrono::milliseconds kWaitSlice{50};

  /// `loop` and `owner` must outlive the session; `connection` numbers it in its events.
  /// `health` is shared by the connections to one broker (null: one of its own).
  Session(MqttConfig config, int connection, EventLoop& loop, SessionOwner& owner,
          EventHandler on_event, std::shared_ptr<BrokerHealth> health = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Makes the first attempt now; its outcome comes later.
  void Start();
  /// Ends the session (the host's state offline first, its acknowledgement awaited at
  /// most a second) and every later attempt.
  void Stop();

  bool up() const { return up_; }
  /// False after a write of this connection, or of another to the same broker, was
  /// given up, until the broker is heard from.
  bool answering() const { return answering_ && health_->answering(); }
  /// Why it is not up: "connecting", the cause of the last failure, the shut-down.
  const std::string& reason() const { return reason_; }
  /// Why it is not answering.
  const std::string& not_answering() const { return answering_ ? health_->why() : not_answering_; }
  /// Rises with every end of a session: a wait tells from it that its session ended.
  uint64_t id() const { return id_; }
  const std::string& broker() const { return broker_; }
  int connection() const { return connection_; }

  /// Waits, at most config.first_connect_wait and only on the first call, for the
  /// outcome of the first attempt.
  void AwaitFirstOutcome();

  /// Queues a publication with QoS 1 (written at once as far as the socket takes it);
  /// libmosquitto's result, `mid` set on success. `properties` go with it on MQTT 5.
  int Publish(const char* topic, std::string_view payload, bool retain, int& mid,
              const mqtt5__property* properties = nullptr);
  /// Whether this session speaks MQTT 5.
  bool mqtt5() const { return mqtt5_; }
  /// Received, or Refused: the broker answered with a reason of refusal (MQTT 5: not
  /// authorised, say; refused_reason() says it).
  enum class Ack { Received, Refused, SessionEnded, TimedOut };
  const std::string& refused_reason() const { return refused_reason_; }
  /// Waits on the socket until `deadline` for the acknowledgement of `mid`, a
  /// publication of this session.
  Ack AwaitAck(int mid, Clock::time_point deadline);
  /// A write was not acknowledged, or a subscription not confirmed, in time (`cause`):
  /// not answering from now.
  void GiveUp(const std::string& cause);
  /// libmosquitto's result; `mid` set on success.
  int Subscribe(const std::string& filter, int& mid);
  /// One SUBSCRIBE of `count` topics; libmosquitto's result, `mid` set on success.
  int SubscribeMany(char* const* topics, int count, int& mid);
  /// Publishes the state online of this session (retained, its acknowledgement not
  /// awaited), once a session; nothing without a state topic.
  void SayOnline();
  /// A message arrived on this connection's own state topic. Once the session said
  /// online, anything but its own online is put right at once (its own, retained) and,
  /// unless it is the late will of an earlier session of this process, told as
  /// StateOverwritten; a client that keeps writing there is put right at most
  /// kCorrections times in kCorrectionWindow, and then once that window has passed.
  void StateArrived(std::string_view payload);
  static constexpr int kCorrections = 3;
  static constexpr std::chrono::seconds kCorrectionWindow{10};
  /// The time of this session's state messages (ms since 1970), its will's too.
  int64_t state_timestamp() const { return state_timestamp_; }
  bool said_online() const { return said_online_; }
  /// The time of the last session that ended (0: none).
  int64_t ended_timestamp() const { return past_timestamps_.empty() ? 0 : past_timestamps_.back(); }
  void Unsubscribe(const std::string& filter);

  /// Whether nothing waits to be read on the socket now.
  bool Quiet() const;
  /// Reads what waits on the socket now, without waiting (BrokerHealth::GiveUp).
  void Drain();
  /// One step of a wait on this session's socket: waits until the socket is ready,
  /// `until` or at most kWaitSlice, and serves the socket as the loop would (its reads
  /// reach the owner), the keep-alive too when due. False when there is no socket to
  /// wait on (between attempts, or stopped): the caller's wait is over. Never runs the
  /// loop. Between slices it runs the host's beats (BrokerHealth::during_waits).
  bool WaitStep(Clock::time_point until);

  /// Posts `event` to the loop for the event handler, this connection's number in it.
  void Tell(LinkEvent event);

 private:
  void Attempt();
  bool Configure(std::string& why);
  /// Serves the socket for `ready` (EventLoop::Ready bits).
  void OnReady(unsigned ready);
  /// Keep-alive, and the attempt's time-out.
  void Misc();
  void ScheduleMisc();
  /// After a library call: true while the session goes on (the watch follows the socket
  /// and what the client wants to write); else it is ended with the call's cause.
  bool Served(int rc, int saved_errno);
  void Rewatch();
  /// The attempt or session ended for `why`; an attempt that is no `outcome` is neither
  /// told nor the end of the first-connect wait.
  void Ended(const std::string& why, bool outcome = true);
  int PublishState(bool online);
  std::string ClientId() const;
  void Heard();
  std::string Failure(int rc, int saved_errno) const;

  static void OnConnect(mosquitto*, void* self, int rc, int flags, const mqtt5__property*);
  static void OnDisconnect(mosquitto*, void* self, int rc, const mqtt5__property*);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                        const mqtt5__property* properties);
  static void OnPublish(mosquitto*, void* self, int mid, int reason, const mqtt5__property*);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                          const mqtt5__property*);
  /// The session that ended was taken over by another client with our id (`sure`: the
  /// broker said so): told, and the next attempt waits.
  void TakenOver(bool sure, std::chrono::milliseconds lasted);
  static void OnLog(mosquitto*, void* self, int level, const char* text);

  const MqttConfig config_;
  const int connection_;
  const std::string broker_;  // "HOST:PORT"
  EventLoop& loop_;
  SessionOwner& owner_;
  EventHandler on_event_;
  std::shared_ptr<BrokerHealth> health_;

  mosquitto* client_ = nullptr;  // of the attempt or session under way
  std::unique_ptr<EventLoop::SocketWatch> watch_;
  int watched_fd_ = -1;
  bool watching_write_ = false;
  std::unique_ptr<EventLoop::LoopTimer> attempt_timer_;  // the wait before the next attempt
  Clock::time_point next_attempt_;
  std::unique_ptr<EventLoop::LoopTimer> misc_timer_;
  Clock::time_point next_misc_;
  Clock::time_point connect_deadline_;
  std::chrono::milliseconds delay_;  // before the attempt after the next failure

  bool started_ = false;
  bool stopping_ = false;
  bool up_ = false;
  bool answering_ = true;  // this connection's own: none of its writes given up since heard
  bool first_outcome_ = false;
  bool first_wait_done_ = false;
  /// Attempts in a row that ended too early to tell why (see Attempt).
  int unclear_ = 0;
  static constexpr int kUnclearAttempts = 3;
  uint64_t id_ = 0;
  int awaited_mid_ = 0;  // the publication a wait is for
  bool awaited_acked_ = false;
  int awaited_reason_ = 0;  // of its acknowledgement (MQTT 5)
  std::string refused_reason_;
  bool mqtt5_ = false;            // the attempt or session under way
  bool mqtt5_refused_ = false;    // the broker refused MQTT 5: 3.1.1 from now on
  int disconnect_reason_ = 0;     // the broker's DISCONNECT of this session (MQTT 5)
  Clock::time_point up_since_{};  // of the session under way
  int short_in_row_ = 0;          // sessions the broker closed soon after their start
  int attempts_ = 0;              // since the last loss
  bool first_try_ = false;        // the session under way came at the first attempt
  std::chrono::milliseconds taken_over_delay_{0};  // 0: no other client with our id seen
  bool taken_over_told_ = false;
  std::unique_ptr<EventLoop::LoopTimer> calm_timer_;  // ClientIdFree once a session lasts
  int64_t state_timestamp_ = 0;           // of the session's STATE messages, its will included
  bool said_online_ = false;              // in this session
  std::vector<int64_t> past_timestamps_;  // of the ended sessions, the last few
  std::vector<Clock::time_point> corrections_;              // of the state, the last kCorrections
  std::unique_ptr<EventLoop::LoopTimer> correction_timer_;  // a correction held back
  std::string reason_ = "connecting";
  std::string not_answering_;
  std::string last_failure_told_;
  std::string connack_;    // the broker's refusal of this attempt
  std::string log_error_;  // the library's last error line in this attempt
};

}  // namespace vk::mqtt
