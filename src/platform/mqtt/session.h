#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/event_loop.h"
#include "platform/mqtt/link_event.h"
#include "platform/mqtt/mqtt_config.h"

struct mosquitto;
struct mosquitto_message;

namespace vk::mqtt {

/// What a Session hands its owner, on the loop's thread: from the loop, or from inside
/// a wait on the session's socket. None of them may wait, nor call out of the backend.
struct SessionOwner {
  virtual ~SessionOwner() = default;
  /// The broker accepted the connection: subscribe again what is held.
  virtual void SessionUp() = 0;
  /// The session ended; nothing of it is taken into the next.
  virtual void SessionDown() = 0;
  virtual void MessageArrived(const mosquitto_message& message) = 0;
  /// The broker's SUBACK of the SUBSCRIBE `mid`.
  virtual void SubscribeAnswered(int mid, bool granted) = 0;
  /// The socket was read (after the messages of that read).
  virtual void SocketRead() = 0;
};

/// One broker connection over time, on the host's event loop: libmosquitto's client
/// served from the loop (its socket watched, a timer for the keep-alive and one for the
/// waits between attempts), never from a thread of its own. It connects at Start,
/// reconnects after a failure or a loss (a new client each time; waits from
/// reconnect_min doubling to reconnect_max, afresh after a session that was up), and
/// gives up an attempt that the broker does not answer within connect_timeout. With a
/// state topic in its config it publishes the host's state online on every connection,
/// with a will of offline, and offline before a clean stop.
///
/// It keeps whether the broker answers: after a write that was not acknowledged in time
/// (GiveUp) it is held as not answering until the broker is heard from (an
/// acknowledgement, a message) or a new session starts.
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
  Session(MqttConfig config, int connection, EventLoop& loop, SessionOwner& owner,
          EventHandler on_event);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  /// Makes the first attempt now; its outcome comes later.
  void Start();
  /// Ends the session (the host's state offline first, its acknowledgement awaited at
  /// most a second) and every later attempt.
  void Stop();

  bool up() const { return up_; }
  bool answering() const { return answering_; }
  /// Why it is not up: "connecting", the cause of the last failure, the shut-down.
  const std::string& reason() const { return reason_; }
  /// Why it is not answering.
  const std::string& not_answering() const { return not_answering_; }
  /// Rises with every end of a session: a wait tells from it that its session ended.
  uint64_t id() const { return id_; }
  const std::string& broker() const { return broker_; }
  int connection() const { return connection_; }

  /// Waits, at most config.first_connect_wait and only on the first call, for the
  /// outcome of the first attempt.
  void AwaitFirstOutcome();

  /// Queues a publication with QoS 1 (written at once as far as the socket takes it);
  /// libmosquitto's result, `mid` set on success.
  int Publish(const char* topic, std::string_view payload, bool retain, int& mid);
  enum class Ack { Received, SessionEnded, TimedOut };
  /// Waits on the socket until `deadline` for the acknowledgement of `mid`, a
  /// publication of this session.
  Ack AwaitAck(int mid, Clock::time_point deadline);
  /// A write of `topic` was not acknowledged within `timeout`: not answering from now.
  void GiveUp(const std::string& topic, std::chrono::milliseconds timeout);
  /// libmosquitto's result; `mid` set on success.
  int Subscribe(const std::string& filter, int& mid);
  void Unsubscribe(const std::string& filter);

  /// Whether nothing waits to be read on the socket now.
  bool Quiet() const;
  /// One step of a wait on this session's socket: waits until the socket is ready,
  /// `until` or at most kWaitSlice, and serves the socket as the loop would (its reads
  /// reach the owner), the keep-alive too when due. False when there is no socket to
  /// wait on (between attempts, or stopped): the caller's wait is over. Never runs the
  /// loop.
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
  void Heard();
  std::string Failure(int rc, int saved_errno) const;

  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnLog(mosquitto*, void* self, int level, const char* text);

  const MqttConfig config_;
  const int connection_;
  const std::string broker_;  // "HOST:PORT"
  EventLoop& loop_;
  SessionOwner& owner_;
  EventHandler on_event_;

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
  bool answering_ = true;
  bool first_outcome_ = false;
  bool first_wait_done_ = false;
  /// Attempts in a row that ended too early to tell why (see Attempt).
  int unclear_ = 0;
  static constexpr int kUnclearAttempts = 3;
  uint64_t id_ = 0;
  int awaited_mid_ = 0;  // the publication a wait is for
  bool awaited_acked_ = false;
  int64_t state_timestamp_ = 0;  // of the session's STATE messages, its will included
  std::string reason_ = "connecting";
  std::string not_answering_;
  std::string last_failure_told_;
  std::string connack_;    // the broker's refusal of this attempt
  std::string log_error_;  // the library's last error line in this attempt
};

}  // namespace vk::mqtt
