#include "platform/mqtt/session.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/mqtt/mqtt_client.h"
#include "platform/mqtt/mqtt_errors.h"
#include "platform/mqtt/payload.h"

namespace vk::mqtt {

namespace {

using std::chrono::milliseconds;

/// How often the keep-alive is looked after (libmosquitto counts it in seconds).
constexpr milliseconds kMiscEvery{1000};
/// How long the host's state offline may wait for its acknowledgement at a clean stop.
constexpr milliseconds kFarewellWait{1000};

int LibraryReady() {
  static const int done = mosquitto_lib_init();
  return done;
}

milliseconds Until(Session::Clock::time_point when) {
  auto left = std::chrono::ceil<milliseconds>(when - Session::Clock::now());
  return std::max(left, milliseconds(0));
}

}  // namespace

Session::Session(MqttConfig config, int connection, EventLoop& loop, SessionOwner& owner,
                 EventHandler on_event, std::shared_ptr<BrokerHealth> health)
    : config_(std::move(config)),
      connection_(connection),
      broker_(config_.host + ":" + std::to_string(config_.port)),
      loop_(loop),
      owner_(owner),
      on_event_(std::move(on_event)),
      health_(health ? std::move(health) : std::make_shared<BrokerHealth>()),
      delay_(config_.reconnect_min),
      reason_(kConnecting) {
  attempt_timer_ = loop_.MakeTimer([this] { Attempt(); });
  misc_timer_ = loop_.MakeTimer([this] { Misc(); });
  calm_timer_ = loop_.MakeTimer([this] {
    // A session of our own has stayed up: the other client with our id is gone.
    if (!up_ || taken_over_delay_.count() == 0) return;
    taken_over_delay_ = milliseconds(0);
    if (!taken_over_told_) return;
    taken_over_told_ = false;
    LinkEvent e;
    e.kind = LinkEvent::Kind::ClientIdFree;
    e.subject = ClientId();
    Tell(std::move(e));
  });
  correction_timer_ = loop_.MakeTimer([this] {
    if (up_ && said_online_ && !stopping_) PublishState(true);
  });
  health_->Join(this);
}

Session::~Session() {
  Stop();
  health_->Leave(this);
}

void Session::Start() {
  LibraryReady();
  if (started_ || stopping_) return;
  started_ = true;
  Attempt();
}

void Session::Stop() {
  if (stopping_) return;
  stopping_ = true;
  attempt_timer_->Stop();
  if (client_ != nullptr) {
    if (up_ && !config_.state_topic.empty()) {
      // A clean disconnect sends no will: the state says offline itself.
      int mid = PublishState(false);
      // A broker that does not answer gets it without a wait (each connection says its
      // own: four of them must not hold a stop for four seconds).
      if (mid != 0 && answering()) AwaitAck(mid, Clock::now() + kFarewellWait);
    }
    Ended(kShutDown);
  }
  up_ = false;
  reason_ = kShutDown;
}

void Session::Tell(LinkEvent event) {
  if (!on_event_) return;
  event.connection = connection_;
  if (event.broker.empty()) event.broker = broker_;
  loop_.Post([handler = on_event_, event = std::move(event)] { handler(event); });
}

// ---- Attempts and their ends ----

void Session::Attempt() {
  if (stopping_ || client_ != nullptr) return;
  connack_.clear();
  log_error_.clear();
  disconnect_reason_ = 0;
  mqtt5_ = config_.mqtt5 && !mqtt5_refused_;
  ++attempts_;
  client_ = mosquitto_new(ClientId().c_str(), true, this);
  if (client_ == nullptr) {
    Ended(std::string("cannot create the MQTT client: ") + std::strerror(errno));
    return;
  }
  std::string why;
  if (Configure(why)) {
    int rc =
        mosquitto_connect_async(client_, config_.host.c_str(), config_.port, config_.keep_alive_s);
    int saved = errno;
    if (rc != MOSQ_ERR_SUCCESS) why = Failure(rc, saved);
    // Served from this loop, the library writes the CONNECT inside the call, and with TLS
    // that write may finish the handshake: a broker that refuses our certificate can
    // close before its alert is read, and the call says only "Protocol error". Such an
    // attempt is no outcome: the next one says why (after a few, it is told as it is).
    if (rc == MOSQ_ERR_ERRNO && saved == EPROTO && config_.tls && log_error_.empty() &&
        unclear_ < kUnclearAttempts) {
      ++unclear_;
      Ended(why, false);
      return;
    }
  }
  if (!why.empty()) {
    Ended(why);
    return;
  }
  connect_deadline_ = Clock::now() + config_.connect_timeout;
  Rewatch();
  ScheduleMisc();
}

bool Session::Configure(std::string& why) {
  mosquitto_connect_v5_callback_set(client_, OnConnect);
  mosquitto_disconnect_v5_callback_set(client_, OnDisconnect);
  mosquitto_message_v5_callback_set(client_, OnMessage);
  mosquitto_publish_v5_callback_set(client_, OnPublish);
  mosquitto_subscribe_v5_callback_set(client_, OnSubscribe);
  mosquitto_log_callback_set(client_, OnLog);
  if (!ConfigureClient(client_, config_, why, mqtt5_)) return false;
  if (config_.state_topic.empty()) return true;
  // As Sparkplug has it, the will and the state the session publishes carry the
  // same time, so a station tells this session's end from an older one's.
  state_timestamp_ =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string offline = HostStatePayload(false, state_timestamp_);
  int rc = mosquitto_will_set(client_, config_.state_topic.c_str(),
                              static_cast<int>(offline.size()), offline.data(), 1, true);
  if (rc != MOSQ_ERR_SUCCESS) {
    why = std::string("the will is refused: ") + mosquitto_strerror(rc);
    return false;
  }
  return true;
}

void Session::Ended(const std::string& why_given, bool outcome_given) {
  bool outcome = outcome_given;
  const bool was_up = up_;
  std::string why = why_given;
  const auto lasted = std::chrono::duration_cast<milliseconds>(Clock::now() - up_since_);
  // Taken over by another client with our id: MQTT 5 says so (where the broker's
  // DISCONNECT gets out before it closes); else the broker only closes the connection,
  // soon after it began, again and again.
  const bool taken_over = was_up && !stopping_ && disconnect_reason_ == MQTT_RC_SESSION_TAKEN_OVER;
  if (taken_over) why = TakenOverCause(ClientId());
  // A broker of MQTT 3.1.1 only refuses MQTT 5, or just closes: no outcome yet, the next
  // attempt speaks 3.1.1 at once.
  if (!was_up && mqtt5_ && !stopping_ &&
      (mqtt5_refused_ ||
       (connack_.empty() && why_given == ClientFailure(MOSQ_ERR_CONN_LOST, 0, "", "", "")))) {
    mqtt5_refused_ = true;
    outcome = false;
  }
  // Only a session made at the first attempt after a loss counts: a broker that
  // restarts refuses the first attempts. One made later neither counts nor breaks the row.
  const bool lost_soon = was_up && !stopping_ && !taken_over &&
                         why_given == ClientFailure(MOSQ_ERR_CONN_LOST, 0, "", "", "") &&
                         lasted < config_.short_session;
  const bool closed_soon = lost_soon && first_try_;
  if (was_up && (closed_soon || !lost_soon)) short_in_row_ = closed_soon ? short_in_row_ + 1 : 0;
  if (was_up) attempts_ = 0;  // counted from the loss on
  calm_timer_->Stop();
  if (client_ != nullptr) {
    watch_.reset();  // before the socket closes
    watched_fd_ = -1;
    watching_write_ = false;
    misc_timer_->Stop();
    if (stopping_ && mosquitto_socket(client_) >= 0) {
      mosquitto_disconnect(client_);
      int saved = 0;
      WriteWaiting(client_, saved);  // the DISCONNECT on its way
    }
    mosquitto_destroy(client_);
    client_ = nullptr;
  }
  up_ = false;
  reason_ = why;
  if (state_timestamp_ != 0) {
    past_timestamps_.push_back(state_timestamp_);
    if (past_timestamps_.size() > 8) past_timestamps_.erase(past_timestamps_.begin());
  }
  correction_timer_->Stop();
  ++id_;  // nothing of the ended session is taken for the next one
  awaited_mid_ = 0;
  owner_.SessionDown();
  if (outcome) {
    first_outcome_ = true;
    unclear_ = 0;
  }
  if (stopping_) return;
  if (outcome && (was_up || why != last_failure_told_)) {
    last_failure_told_ = was_up ? "" : why;
    LinkEvent e;
    e.kind = was_up ? LinkEvent::Kind::Lost : LinkEvent::Kind::CannotConnect;
    e.cause = why;
    Tell(std::move(e));
  }
  // A session that was up starts the waits afresh.
  if (was_up) delay_ = config_.reconnect_min;
  milliseconds wait = delay_;
  if (taken_over || (closed_soon && short_in_row_ >= config_.short_sessions)) {
    TakenOver(taken_over, lasted);
    wait = taken_over_delay_;
  } else if (!outcome && mqtt5_refused_ && mqtt5_) {
    wait = milliseconds(0);  // again at once, in 3.1.1
  }
  attempt_timer_->StartIn(wait);
  next_attempt_ = Clock::now() + wait;
  delay_ = std::min(delay_ * 2, config_.reconnect_max);
}

void Session::TakenOver(bool sure, milliseconds lasted) {
  taken_over_delay_ = taken_over_delay_.count() == 0
                          ? config_.taken_over_min
                          : std::min(taken_over_delay_ * 2, config_.taken_over_max);
  taken_over_told_ = true;
  LinkEvent e;
  e.kind = LinkEvent::Kind::ClientIdInUse;
  e.subject = ClientId();
  e.cause = (sure ? std::string("the broker ended this session for it (session taken over)")
                  : "the broker closed " + std::to_string(short_in_row_) +
                        " sessions in a row within " + std::to_string(lasted.count()) +
                        " ms of their start, as when another client connects with that id") +
            "; the next attempt in " + std::to_string(taken_over_delay_.count() / 1000) + " s";
  Tell(std::move(e));
}

std::string Session::ClientId() const {
  return config_.client_id.empty() ? DefaultClientId() : config_.client_id;
}

std::string Session::Failure(int rc, int saved_errno) const {
  // The broker's refusal says why, however the library ends the attempt after it.
  if (!connack_.empty() && rc != MOSQ_ERR_TLS) rc = MOSQ_ERR_CONN_REFUSED;
  return ClientFailure(rc, saved_errno, connack_, log_error_, config_.host);
}

// ---- The socket on the loop ----

void Session::OnReady(unsigned ready) {
  if (client_ == nullptr) return;
  int rc = MOSQ_ERR_SUCCESS, saved = 0;
  // While connecting, a read comes before every write: a broker that refused the TLS
  // session has sent its alert, and a write into the closed connection would lose it.
  bool read = (ready & EventLoop::kReadable) != 0 || !up_;
  if (read) rc = ReadWaiting(client_, saved);
  // What the read queued (acknowledgements, subscriptions) goes out at once.
  if (rc == MOSQ_ERR_SUCCESS && client_ != nullptr && mosquitto_socket(client_) >= 0 &&
      ((ready & EventLoop::kWritable) != 0 || mosquitto_want_write(client_))) {
    rc = WriteWaiting(client_, saved);
  }
  if (!Served(rc, saved)) return;
  if (read) owner_.SocketRead();
}

void Session::Misc() {
  if (client_ == nullptr) return;
  if (!up_ && Clock::now() >= connect_deadline_) {
    Ended(NoAnswerWithin(config_.connect_timeout));
    return;
  }
  errno = 0;
  int rc = mosquitto_loop_misc(client_);
  if (!Served(rc, errno)) return;
  ScheduleMisc();
}

void Session::ScheduleMisc() {
  next_misc_ = Clock::now() + kMiscEvery;
  if (!up_) next_misc_ = std::min(next_misc_, connect_deadline_);
  misc_timer_->StartIn(Until(next_misc_));
}

bool Session::Served(int rc, int saved_errno) {
  if (client_ == nullptr) return false;  // ended inside the call
  if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(client_) >= 0) {
    Rewatch();
    return true;
  }
  Ended(Failure(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_NO_CONN : rc, saved_errno));
  return false;
}

void Session::Rewatch() {
  if (client_ == nullptr) return;
  int fd = mosquitto_socket(client_);
  if (fd != watched_fd_) {
    watch_.reset();
    watched_fd_ = fd;
    watching_write_ = false;
    if (fd >= 0) watch_ = loop_.Watch(fd, [this](unsigned ready) { OnReady(ready); });
  }
  if (!watch_) return;
  bool want = mosquitto_want_write(client_);
  if (want != watching_write_) {
    watch_->SetWantWrite(want);
    watching_write_ = want;
  }
}

// ---- Waits on the socket ----

bool Session::Quiet() const {
  if (client_ == nullptr) return true;
  pollfd socket{mosquitto_socket(client_), POLLIN, 0};
  return socket.fd < 0 || ::poll(&socket, 1, 0) == 0;
}

void Session::Drain() {
  // A few rounds at most: what the broker had sent, not a stream that goes on.
  constexpr int kRounds = 16;
  for (int i = 0; i < kRounds && client_ != nullptr && !Quiet(); ++i) OnReady(EventLoop::kReadable);
}

bool Session::WaitStep(Clock::time_point until) {
  if (client_ == nullptr) return false;
  const int fd = mosquitto_socket(client_);
  if (fd < 0) return false;
  Clock::time_point now = Clock::now();
  Clock::time_point slice = std::min({until, now + kWaitSlice, next_misc_});
  pollfd socket{fd, static_cast<short>(POLLIN | (mosquitto_want_write(client_) ? POLLOUT : 0)), 0};
  unsigned ready = 0;
  if (::poll(&socket, 1, static_cast<int>(Until(slice).count())) > 0) {
    if ((socket.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0)
      ready |= EventLoop::kReadable;
    if ((socket.revents & POLLOUT) != 0) ready |= EventLoop::kWritable;
  }
  if (ready != 0) OnReady(ready);
  if (client_ != nullptr && Clock::now() >= next_misc_) Misc();
  // Between two slices: the host's beats that must keep their rhythm while a call waits
  // for the broker (a PLC's heartbeat, which a frozen host stops).
  health_->BetweenSlices();
  return client_ != nullptr;
}

void Session::AwaitFirstOutcome() {
  if (first_wait_done_) return;
  first_wait_done_ = true;
  Clock::time_point deadline = Clock::now() + config_.first_connect_wait;
  while (!first_outcome_ && !stopping_ && Clock::now() < deadline) {
    if (WaitStep(deadline) || first_outcome_) continue;
    // An attempt ended without an outcome: the next one is made here, at its time.
    if (client_ != nullptr || !attempt_timer_->Active()) break;
    const Clock::time_point wake = std::min(next_attempt_, deadline);
    while (Clock::now() < wake) {
      ::poll(nullptr, 0,
             static_cast<int>(Until(std::min(wake, Clock::now() + kWaitSlice)).count()));
      health_->BetweenSlices();
    }
    if (Clock::now() < next_attempt_) break;
    attempt_timer_->Stop();
    Attempt();
  }
}

Session::Ack Session::AwaitAck(int mid, Clock::time_point deadline) {
  const uint64_t id = id_;
  awaited_mid_ = mid;
  awaited_acked_ = false;
  awaited_reason_ = 0;
  while (!awaited_acked_ && id == id_ && Clock::now() < deadline && WaitStep(deadline)) {
  }
  if (id != id_) return Ack::SessionEnded;
  bool acked = awaited_acked_;
  awaited_mid_ = 0;
  awaited_acked_ = false;
  if (acked && awaited_reason_ >= 0x80) {
    refused_reason_ = std::string(mosquitto_reason_string(awaited_reason_)) + " (0x" +
                      "0123456789abcdef"[awaited_reason_ >> 4] +
                      "0123456789abcdef"[awaited_reason_ & 15] + ")";
    return Ack::Refused;
  }
  return acked ? Ack::Received : Ack::TimedOut;
}

void Session::GiveUp(const std::string& cause) {
  if (!answering_) return;
  answering_ = false;
  not_answering_ = cause;
  // Told once for the broker, by the connection that met it first.
  if (!health_->GiveUp(this, not_answering_)) return;
  LinkEvent e;
  e.kind = LinkEvent::Kind::NotAnswering;
  e.cause = not_answering_;
  Tell(std::move(e));
}

void Session::Heard() {
  answering_ = true;
  not_answering_.clear();
  if (!health_->Heard()) return;
  LinkEvent e;
  e.kind = LinkEvent::Kind::AnswersAgain;
  Tell(std::move(e));
}

// ---- Requests ----

int Session::Publish(const char* topic, std::string_view payload, bool retain, int& mid,
                     const mqtt5__property* properties) {
  if (client_ == nullptr) return MOSQ_ERR_NO_CONN;
  int rc = mosquitto_publish_v5(client_, &mid, topic, static_cast<int>(payload.size()),
                                payload.data(), 1, retain, mqtt5_ ? properties : nullptr);
  Rewatch();
  return rc;
}

int Session::PublishState(bool online) {
  std::string payload = HostStatePayload(online, state_timestamp_);
  int mid = 0;
  int rc = Publish(config_.state_topic.c_str(), payload, true, mid);
  return rc == MOSQ_ERR_SUCCESS ? mid : 0;
}

void Session::SayOnline() {
  if (said_online_ || !up_) return;
  said_online_ = true;
  // Nobody waits for its acknowledgement.
  if (!config_.state_topic.empty()) PublishState(true);
}

void Session::StateArrived(std::string_view payload) {
  if (!up_ || !said_online_ || stopping_) return;  // what is there is older than our truth
  if (payload == HostStatePayload(true, state_timestamp_)) return;
  bool ours = false;
  for (int64_t t : past_timestamps_) ours = ours || payload == HostStatePayload(false, t);
  const Clock::time_point now = Clock::now();
  corrections_.erase(
      std::remove_if(corrections_.begin(), corrections_.end(),
                     [&](Clock::time_point t) { return now - t >= kCorrectionWindow; }),
      corrections_.end());
  if (static_cast<int>(corrections_.size()) < kCorrections) {
    corrections_.push_back(now);
    PublishState(true);
  } else if (!correction_timer_->Active()) {
    // Someone keeps writing there: no fight, the truth once the window has passed.
    correction_timer_->StartIn(
        std::chrono::ceil<milliseconds>(corrections_.front() + kCorrectionWindow - now));
  }
  if (ours) return;  // the late will of an earlier session: no one else's doing
  LinkEvent e;
  e.kind = LinkEvent::Kind::StateOverwritten;
  e.subject = config_.state_topic;
  e.cause = Excerpt(payload);
  Tell(std::move(e));
}

int Session::SubscribeMany(char* const* topics, int count, int& mid) {
  if (client_ == nullptr) return MOSQ_ERR_NO_CONN;
  int rc = mosquitto_subscribe_multiple(client_, &mid, count, topics, 1, 0, nullptr);
  Rewatch();
  return rc;
}

int Session::Subscribe(const std::string& filter, int& mid) {
  if (client_ == nullptr) return MOSQ_ERR_NO_CONN;
  int rc = mosquitto_subscribe(client_, &mid, filter.c_str(), 1);
  Rewatch();
  return rc;
}

void Session::Unsubscribe(const std::string& filter) {
  if (client_ == nullptr) return;
  mosquitto_unsubscribe(client_, nullptr, filter.c_str());
  Rewatch();
}

// ---- libmosquitto's callbacks, inside its calls on this thread ----

void Session::OnConnect(mosquitto*, void* self, int rc, int, const mqtt5__property*) {
  auto* s = static_cast<Session*>(self);
  if (rc != 0) {
    if (s->mqtt5_ && (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == 1)) {
      s->mqtt5_refused_ = true;  // a broker of MQTT 3.1.1 only: the next attempt in 3.1.1
      s->connack_ = "the broker does not speak MQTT 5";
      return;
    }
    // MQTT 5's refusals in the words 3.1.1 has for them, where it has them.
    int v3 = !s->mqtt5_                               ? rc
             : rc == MQTT_RC_CLIENTID_NOT_VALID       ? 2
             : rc == MQTT_RC_SERVER_UNAVAILABLE       ? 3
             : rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD ? 4
             : rc == MQTT_RC_NOT_AUTHORIZED           ? 5
                                                      : -1;
    s->connack_ = v3 >= 0 ? mosquitto_connack_string(v3) : mosquitto_reason_string(rc);
    return;
  }
  // The library formats every log line for the callback, two a record; once a plain
  // connection is up its lines tell nothing that the return codes do not, so they stop
  // until the next attempt. Over TLS the library's error line says why a session broke.
  if (!s->config_.tls) mosquitto_log_callback_set(s->client_, nullptr);
  s->up_ = true;
  s->up_since_ = Clock::now();
  s->first_try_ = s->attempts_ == 1;
  s->Heard();  // a new session: the broker answers
  s->first_outcome_ = true;
  s->reason_.clear();
  s->last_failure_told_.clear();
  if (s->taken_over_delay_.count() != 0) s->calm_timer_->StartIn(s->config_.taken_over_calm);
  LinkEvent e;
  e.kind = LinkEvent::Kind::Connected;
  if (!s->mqtt5_ && s->mqtt5_refused_) e.cause = "MQTT 3.1.1: the broker does not speak MQTT 5";
  s->Tell(std::move(e));
  s->said_online_ = false;
  s->owner_.SessionUp();
}

void Session::OnDisconnect(mosquitto*, void* self, int rc, const mqtt5__property*) {
  static_cast<Session*>(self)->disconnect_reason_ = rc;
}

void Session::OnMessage(mosquitto*, void* self, const mosquitto_message* message,
                        const mqtt5__property* properties) {
  if (message == nullptr || message->topic == nullptr) return;
  auto* s = static_cast<Session*>(self);
  s->Heard();
  s->owner_.MessageArrived(*message, properties);
}

void Session::OnPublish(mosquitto*, void* self, int mid, int reason, const mqtt5__property*) {
  auto* s = static_cast<Session*>(self);
  s->Heard();  // also the late acknowledgement of a write given up
  if (s->awaited_mid_ != 0 && mid == s->awaited_mid_) {
    s->awaited_acked_ = true;
    s->awaited_reason_ = reason;
  }
}

void Session::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                          const mqtt5__property*) {
  auto* s = static_cast<Session*>(self);
  s->Heard();
  // A SUBSCRIBE carries at most kMaxBatch topics (MqttLink); 0x80 and up refuse one.
  constexpr int kMost = 256;
  bool ok[kMost];
  count = std::min(count, kMost);
  for (int i = 0; i < count; ++i) ok[i] = granted[i] < 0x80;
  s->owner_.SubscribeAnswered(mid, count, ok);
}

void Session::OnLog(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  static_cast<Session*>(self)->log_error_ = text;
}

}  // namespace vk::mqtt
