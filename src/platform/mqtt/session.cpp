#include "platform/mqtt/session.h"

#include <mosquitto.h>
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
                 EventHandler on_event)
    : config_(std::move(config)),
      connection_(connection),
      broker_(config_.host + ":" + std::to_string(config_.port)),
      loop_(loop),
      owner_(owner),
      on_event_(std::move(on_event)),
      delay_(config_.reconnect_min),
      reason_(kConnecting) {
  attempt_timer_ = loop_.MakeTimer([this] { Attempt(); });
  misc_timer_ = loop_.MakeTimer([this] { Misc(); });
}

Session::~Session() { Stop(); }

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
      if (mid != 0) AwaitAck(mid, Clock::now() + kFarewellWait);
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
  std::string client_id = config_.client_id.empty() ? DefaultClientId() : config_.client_id;
  client_ = mosquitto_new(client_id.c_str(), true, this);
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
  mosquitto_connect_callback_set(client_, OnConnect);
  mosquitto_message_callback_set(client_, OnMessage);
  mosquitto_publish_callback_set(client_, OnPublish);
  mosquitto_subscribe_callback_set(client_, OnSubscribe);
  mosquitto_log_callback_set(client_, OnLog);
  if (!ConfigureClient(client_, config_, why)) return false;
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

void Session::Ended(const std::string& why, bool outcome) {
  const bool was_up = up_;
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
  attempt_timer_->StartIn(delay_);
  next_attempt_ = Clock::now() + delay_;
  delay_ = std::min(delay_ * 2, config_.reconnect_max);
}

std::string Session::Failure(int rc, int saved_errno) const {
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
  // Between two slices: the place for host-level beats that must keep their rhythm while
  // a call waits for the broker (a PLC's heartbeat, which a frozen host would stop). None
  // runs here yet; whatever does must not reach into this backend.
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
    ::poll(nullptr, 0, static_cast<int>(Until(std::min(next_attempt_, deadline)).count()));
    if (Clock::now() < next_attempt_) break;
    attempt_timer_->Stop();
    Attempt();
  }
}

Session::Ack Session::AwaitAck(int mid, Clock::time_point deadline) {
  const uint64_t id = id_;
  awaited_mid_ = mid;
  awaited_acked_ = false;
  while (!awaited_acked_ && id == id_ && Clock::now() < deadline && WaitStep(deadline)) {
  }
  if (id != id_) return Ack::SessionEnded;
  bool acked = awaited_acked_;
  awaited_mid_ = 0;
  awaited_acked_ = false;
  return acked ? Ack::Received : Ack::TimedOut;
}

void Session::GiveUp(const std::string& topic, milliseconds timeout) {
  if (!answering_) return;
  answering_ = false;
  not_answering_ = NotAnsweringCause(topic, timeout);
  LinkEvent e;
  e.kind = LinkEvent::Kind::NotAnswering;
  e.cause = not_answering_;
  Tell(std::move(e));
}

void Session::Heard() {
  if (answering_) return;
  answering_ = true;
  not_answering_.clear();
  LinkEvent e;
  e.kind = LinkEvent::Kind::AnswersAgain;
  Tell(std::move(e));
}

// ---- Requests ----

int Session::Publish(const char* topic, std::string_view payload, bool retain, int& mid) {
  if (client_ == nullptr) return MOSQ_ERR_NO_CONN;
  int rc = mosquitto_publish(client_, &mid, topic, static_cast<int>(payload.size()), payload.data(),
                             1, retain);
  Rewatch();
  return rc;
}

int Session::PublishState(bool online) {
  std::string payload = HostStatePayload(online, state_timestamp_);
  int mid = 0;
  int rc = Publish(config_.state_topic.c_str(), payload, true, mid);
  return rc == MOSQ_ERR_SUCCESS ? mid : 0;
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

void Session::OnConnect(mosquitto*, void* self, int rc) {
  auto* s = static_cast<Session*>(self);
  if (rc != 0) {
    s->connack_ = mosquitto_connack_string(rc);
    return;
  }
  s->up_ = true;
  s->answering_ = true;
  s->not_answering_.clear();
  s->first_outcome_ = true;
  s->reason_.clear();
  s->last_failure_told_.clear();
  LinkEvent e;
  e.kind = LinkEvent::Kind::Connected;
  s->Tell(std::move(e));
  // Nobody waits for its acknowledgement.
  if (!s->config_.state_topic.empty()) s->PublishState(true);
  s->owner_.SessionUp();
}

void Session::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  if (message == nullptr || message->topic == nullptr) return;
  auto* s = static_cast<Session*>(self);
  s->Heard();
  s->owner_.MessageArrived(*message);
}

void Session::OnPublish(mosquitto*, void* self, int mid) {
  auto* s = static_cast<Session*>(self);
  s->Heard();  // also the late acknowledgement of a write given up
  if (s->awaited_mid_ != 0 && mid == s->awaited_mid_) s->awaited_acked_ = true;
}

void Session::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* s = static_cast<Session*>(self);
  s->Heard();
  s->owner_.SubscribeAnswered(mid, count > 0 && granted[0] != 0x80);
}

void Session::OnLog(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  static_cast<Session*>(self)->log_error_ = text;
}

}  // namespace vk::mqtt
