#include "platform/mqtt/mqtt_link.h"

#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/mqtt/mqtt_client.h"
#include "platform/mqtt/mqtt_errors.h"
#include "platform/mqtt/payload.h"
#include "platform/mqtt/topics.h"

namespace vk::mqtt {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(int32_t number, const std::string& description) {
  throw RuntimeError(number, description, kSource);
}

std::string Seconds(std::chrono::milliseconds ms) {
  long long whole = ms.count() / 1000, tenths = (ms.count() % 1000) / 100;
  return std::to_string(whole) + (tenths != 0 ? "." + std::to_string(tenths) : "") + " s";
}

/// The station filter "PREFIX/STATION/+" a topic "PREFIX/STATION/CHANNEL" lies under.
std::string FilterOf(const std::string& topic) {
  size_t cut = topic.rfind('/');
  return cut == std::string::npos ? std::string() : topic.substr(0, cut) + "/+";
}

std::string HostName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
  return host;
}

}  // namespace

std::string DefaultClientId(const std::string& program) {
  return program + "-" + HostName() + "-" + std::to_string(getpid());
}

std::string HostIdOf(const MqttConfig& config) {
  if (!config.host_id.empty()) return config.host_id;
  if (!config.client_id.empty() && HostIdFault(config.client_id).empty()) return config.client_id;
  std::string host = HostName();
  return HostIdFault(host).empty() ? host : "localhost";
}

MqttLink::MqttLink(MqttConfig config, TaskQueue& queue, EventHandler on_event)
    : config_(std::move(config)), queue_(queue), on_event_(std::move(on_event)) {}

MqttLink::~MqttLink() { Stop(); }

void MqttLink::Start() {
  static std::once_flag library;
  std::call_once(library, [] { mosquitto_lib_init(); });
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { Run(); });
}

void MqttLink::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  // The network thread ends the session itself, after the host's state offline.
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  up_ = false;
  reason_ = "the MQTT backend is shut down";
}

bool MqttLink::Stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

std::string MqttLink::Where() const { return config_.host + ":" + std::to_string(config_.port); }

bool MqttLink::up() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return up_;
}

bool MqttLink::answering() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answering_;
}

void MqttLink::Heard() {
  if (answering_) return;
  answering_ = true;
  not_answering_.clear();
  Event("the broker at " + Where() + " answers again");
  changed_.notify_all();
}

void MqttLink::RequireUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!up_) Fail(mqtterr::kNotConnected, "MQTT broker not connected: " + reason_);
}

void MqttLink::AwaitFirstOutcome() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (first_wait_done_) return;
  first_wait_done_ = true;
  changed_.wait_for(lock, config_.first_connect_wait, [&] { return first_outcome_ || stopping_; });
}

// ---- The network thread ----

void MqttLink::Run() {
  std::chrono::milliseconds delay = config_.reconnect_min;
  while (!Stopping()) {
    bool reached = false;
    std::string why = Session(reached);
    EndSession(why);
    // A session that was up starts the waits afresh.
    if (reached) delay = config_.reconnect_min;
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_for(lock, delay, [&] { return stopping_; })) break;
    delay = std::min(delay * 2, config_.reconnect_max);
  }
}

bool MqttLink::Configure(mosquitto* m, std::string& why) {
  mosquitto_threaded_set(m, true);
  mosquitto_connect_callback_set(m, OnConnect);
  mosquitto_message_callback_set(m, OnMessage);
  mosquitto_publish_callback_set(m, OnPublish);
  mosquitto_subscribe_callback_set(m, OnSubscribe);
  mosquitto_log_callback_set(m, OnLog);
  if (!ConfigureClient(m, config_, why)) return false;
  if (config_.state_topic.empty()) return true;
  // As Sparkplug has it, the will and the state the session publishes carry the
  // same time, so a station tells this session's end from an older one's.
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_timestamp_ = now;
  }
  std::string offline = HostStatePayload(false, now);
  int rc = mosquitto_will_set(m, config_.state_topic.c_str(), static_cast<int>(offline.size()),
                              offline.data(), 1, true);
  if (rc != MOSQ_ERR_SUCCESS) {
    why = std::string("the will is refused: ") + mosquitto_strerror(rc);
    return false;
  }
  return true;
}

int MqttLink::PublishState(mosquitto* m, bool online) {
  int64_t timestamp = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timestamp = state_timestamp_;
  }
  std::string payload = HostStatePayload(online, timestamp);
  int mid = 0;
  int rc = mosquitto_publish(m, &mid, config_.state_topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, true);
  return rc == MOSQ_ERR_SUCCESS ? mid : 0;
}

void MqttLink::Farewell(mosquitto* m) {
  if (config_.state_topic.empty()) return;
  int mid = PublishState(m, false);
  if (mid == 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (early_acks_.erase(mid) != 0) return;
    tickets_[mid] = Ticket::Waiting;
  }
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < deadline) {
    if (mosquitto_loop(m, 50, 1) != MOSQ_ERR_SUCCESS) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto t = tickets_.find(mid);
    if (t == tickets_.end() || t->second == Ticket::Acked) return;
  }
}

std::string MqttLink::Session(bool& reached) {
  uint64_t session = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session = ++session_;
    connack_reason_.clear();
    last_log_error_.clear();
  }
  std::string client_id = config_.client_id.empty() ? DefaultClientId() : config_.client_id;
  mosquitto* m = mosquitto_new(client_id.c_str(), true, this);
  if (m == nullptr) return std::string("cannot create the MQTT client: ") + std::strerror(errno);
  {
    std::lock_guard<std::mutex> lock(instance_mutex_);
    mosq_ = m;
    instance_session_ = session;
  }
  std::string why;
  if (Configure(m, why)) {
    int rc = mosquitto_connect_async(m, config_.host.c_str(), config_.port, config_.keep_alive_s);
    int saved = errno;
    if (rc != MOSQ_ERR_SUCCESS) why = Describe(rc, saved);
  }
  Clock::time_point deadline = Clock::now() + config_.connect_timeout;
  while (why.empty()) {
    if (Stopping()) {
      if (up()) Farewell(m);
      why = "the MQTT backend is shut down";
      break;
    }
    int rc = mosquitto_loop(m, 100, 1);
    int saved = errno;
    if (rc != MOSQ_ERR_SUCCESS) {
      why = Describe(rc, saved);
      break;
    }
    if (Confirmed()) Settle(m);
    std::lock_guard<std::mutex> lock(mutex_);
    reached = reached || up_;
    if (!up_ && Clock::now() >= deadline) {
      why = "no answer from the broker within " + Seconds(config_.connect_timeout);
    }
  }
  return why;
}

bool MqttLink::Confirmed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return granted_ > 0;
}

void MqttLink::Settle(mosquitto* m) {
  // The broker sends a filter's retained messages right behind its SUBACK, and a
  // loop pass reads one packet: the filter counts as settled once nothing more is
  // waiting on the socket for a moment.
  // A station that publishes without a pause does not hold that up for long.
  pollfd socket{mosquitto_socket(m), POLLIN, 0};
  if (socket.fd < 0) return;
  bool quiet = ::poll(&socket, 1, 5) == 0;
  std::vector<std::pair<std::string, std::string>> lost;  // topic, payload
  size_t put_back = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!quiet && Clock::now() - granted_at_ < std::chrono::milliseconds(100)) return;
    for (auto& [topic, delivered] : delivered_) {
      // A record delivered under a filter now settled that the broker did not hand
      // over: it lost it (a restart without persistence). Ours goes back, as for an
      // older copy, before anyone reads the topic.
      if (!delivered.known) continue;
      const std::string& payload = delivered.payload;
      auto f = filters_.find(FilterOf(topic));
      if (f == filters_.end() || f->second.state != FilterState::Granted) continue;
      if (cache_.count(topic) != 0) continue;
      lost.emplace_back(topic, payload);
      Message& held = cache_[topic];
      held.payload = payload;
      held.received = Clock::now();
      held.serial = ++serial_;
    }
  }
  for (const auto& [topic, payload] : lost) PutBack(m, topic, payload);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [filter, f] : filters_) {
      if (f.state == FilterState::Granted) f.state = FilterState::Settled;
    }
    granted_ = 0;
    put_back = std::exchange(put_back_, 0);
    changed_.notify_all();
  }
  if (put_back > 0) {
    Event("put back " + std::to_string(put_back) + (put_back == 1 ? " record" : " records") +
          " delivered before that the broker had lost or held in an older copy");
  }
}

void MqttLink::EndSession(const std::string& why) {
  bool was_up = false, tell = false, stopping = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was_up = up_;
    stopping = stopping_;
    up_ = false;
    first_outcome_ = true;
    reason_ = why;
    ++session_;  // nothing of the ended session is taken for the next one
    for (auto& [filter, f] : filters_) f.state = FilterState::Off;
    granted_ = 0;
    cache_.clear();
    subscribe_mids_.clear();
    early_subacks_.clear();
    tickets_.clear();
    early_acks_.clear();
    abandoned_.clear();
    for (auto& [topic, list] : registrations_) {
      for (auto& r : list) r->pending = false;
    }
    tell = !stopping && (was_up || why != last_failure_told_);
    if (tell) last_failure_told_ = was_up ? "" : why;
    changed_.notify_all();
  }
  if (tell) {
    Event(was_up ? "connection to " + Where() + " lost: " + why + "; reconnecting"
                 : "cannot connect to " + Where() + ": " + why + "; retrying");
  }
  std::lock_guard<std::mutex> lock(instance_mutex_);
  if (mosq_ != nullptr) {
    if (stopping) {
      mosquitto_disconnect(mosq_);
      mosquitto_loop(mosq_, 0, 1);  // sends the DISCONNECT on its way
    }
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
  }
}

std::string MqttLink::Describe(int rc, int saved_errno) const {
  std::string connack, log_error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connack = connack_reason_;
    log_error = last_log_error_;
  }
  std::string why;
  switch (rc) {
    case MOSQ_ERR_ERRNO:
      why = ClientErrorText(rc, saved_errno);
      break;
    case MOSQ_ERR_CONN_REFUSED:
      why = connack.empty() ? "the broker refused the connection" : connack;
      break;
    case MOSQ_ERR_TLS:
      return "TLS failed" + (log_error.empty() ? "" : ": " + log_error);
    case MOSQ_ERR_EAI:
      why = "cannot resolve the host name '" + config_.host + "'";
      break;
    case MOSQ_ERR_KEEPALIVE:
      why = "the broker did not answer within the keep-alive time";
      break;
    case MOSQ_ERR_CONN_LOST:
      why = "the connection was lost";
      break;
    case MOSQ_ERR_NO_CONN:
      why = "the connection closed";
      break;
    default:
      why = mosquitto_strerror(rc);
      break;
  }
  // A peer that refuses the TLS session (our certificate, say) only closes the
  // connection; the library's error line says why.
  if (!log_error.empty()) why += " (" + log_error + ")";
  return why;
}

void MqttLink::Event(const std::string& line) {
  if (!on_event_) return;
  EventHandler handler = on_event_;
  queue_.Post([handler, line] { handler(line); });
}

void MqttLink::OnConnect(mosquitto* m, void* self, int rc) {
  auto* link = static_cast<MqttLink*>(self);
  std::vector<std::string> filters;
  uint64_t session = 0;
  {
    std::lock_guard<std::mutex> lock(link->mutex_);
    if (rc != 0) {
      link->connack_reason_ = mosquitto_connack_string(rc);
      return;
    }
    link->up_ = true;
    link->answering_ = true;
    link->not_answering_.clear();
    link->first_outcome_ = true;
    link->reason_.clear();
    link->last_failure_told_.clear();
    session = link->session_;
    for (auto& [filter, f] : link->filters_) filters.push_back(filter);
    link->changed_.notify_all();
  }
  link->Event("connected to " + link->Where());
  if (!link->config_.state_topic.empty()) {
    int mid = link->PublishState(m, true);
    std::lock_guard<std::mutex> lock(link->mutex_);
    if (mid != 0) link->abandoned_.insert(mid);  // nobody waits for its acknowledgement
  }
  for (const std::string& filter : filters) link->Subscribe(m, session, filter);
}

void MqttLink::Subscribe(mosquitto* m, uint64_t session, const std::string& filter) {
  int mid = 0;
  int rc = mosquitto_subscribe(m, &mid, filter.c_str(), 1);
  std::lock_guard<std::mutex> lock(mutex_);
  if (session != session_) return;
  auto f = filters_.find(filter);
  if (f == filters_.end()) return;
  if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) return;  // the session ends anyway
  if (rc != MOSQ_ERR_SUCCESS) {
    f->second.state = FilterState::Refused;
    changed_.notify_all();
    return;
  }
  f->second.state = FilterState::Pending;
  auto early = early_subacks_.find(mid);
  if (early != early_subacks_.end()) {
    int granted = early->second;
    early_subacks_.erase(early);
    ApplySuback(filter, granted);
  } else {
    subscribe_mids_[mid] = filter;
  }
}

void MqttLink::ApplySuback(const std::string& filter, int granted) {
  auto f = filters_.find(filter);
  if (f == filters_.end() || f->second.state != FilterState::Pending) return;
  f->second.state = granted == 0x80 ? FilterState::Refused : FilterState::Granted;
  if (f->second.state == FilterState::Granted) {
    granted_at_ = Clock::now();
    ++granted_;
  }
  changed_.notify_all();
}

void MqttLink::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* link = static_cast<MqttLink*>(self);
  int first = count > 0 ? granted[0] : 0x80;
  std::lock_guard<std::mutex> lock(link->mutex_);
  link->Heard();
  auto it = link->subscribe_mids_.find(mid);
  if (it == link->subscribe_mids_.end()) {
    link->early_subacks_[mid] = first;
    return;
  }
  std::string filter = it->second;
  link->subscribe_mids_.erase(it);
  link->ApplySuback(filter, first);
}

void MqttLink::OnMessage(mosquitto* m, void* self, const mosquitto_message* message) {
  if (message == nullptr || message->topic == nullptr) return;
  static_cast<MqttLink*>(self)->Received(m, *message);
}

void MqttLink::Received(mosquitto* m, const mosquitto_message& message) {
  const std::string_view topic(message.topic);
  size_t length = message.payloadlen > 0 ? static_cast<size_t>(message.payloadlen) : 0;
  // Only enough of a long payload is kept to tell that it is too long.
  const std::string_view payload(static_cast<const char*>(message.payload),
                                 std::min(length, kMaxPayloadBytes + 1));
  std::string put_back;
  due_scratch_.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Heard();
    size_t cut = topic.rfind('/');
    if (cut == std::string_view::npos) return;
    filter_scratch_.assign(topic.substr(0, cut));
    filter_scratch_ += "/+";
    if (filters_.find(filter_scratch_) == filters_.end()) {
      return;  // a message still under way for a filter let go
    }
    std::string_view kept = payload;
    auto d = delivered_.find(topic);
    if (d != delivered_.end() && d->second.known && d->second.payload != payload) {
      if (message.retain) {
        // Handed over with the subscription, so what the broker holds: an older copy
        // than the one delivered (restored after a crash). Ours goes back at once, and
        // the cache holds what the broker will hold.
        put_back = d->second.payload;
        kept = d->second.payload;
      } else {
        d->second.known = false;  // written by another client since: not ours to put back
      }
    }
    auto c = cache_.find(topic);
    if (c == cache_.end()) c = cache_.emplace(std::string(topic), Message()).first;
    c->second.payload.assign(kept);
    c->second.received = Clock::now();
    c->second.serial = ++serial_;
    auto regs = registrations_.find(topic);
    if (regs != registrations_.end()) {
      for (auto& r : regs->second) {
        if (!r->pending.exchange(true)) due_scratch_.push_back(r);
      }
    }
  }
  if (!put_back.empty()) PutBack(m, std::string(topic), put_back);
  for (const std::weak_ptr<Registration>& due : due_scratch_) {
    queue_.Post([due] {
      auto r = due.lock();
      if (!r) return;  // unregistered meanwhile
      r->pending = false;
      auto listener = r->listener.lock();
      if (!listener || !listener->handler) return;
      auto handler = listener->handler;  // the handler may replace itself
      handler(r->name);
    });
  }
}

void MqttLink::PutBack(mosquitto* m, const std::string& topic, const std::string& payload) {
  int mid = 0;
  int rc = mosquitto_publish(m, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, true);
  std::lock_guard<std::mutex> lock(mutex_);
  if (rc != MOSQ_ERR_SUCCESS) return;  // the session ends; the next one compares again
  abandoned_.insert(mid);              // nobody waits for its acknowledgement
  ++put_back_;
}

void MqttLink::OnPublish(mosquitto*, void* self, int mid) {
  auto* link = static_cast<MqttLink*>(self);
  std::lock_guard<std::mutex> lock(link->mutex_);
  link->Heard();  // also the late acknowledgement of a write given up
  auto it = link->tickets_.find(mid);
  if (it != link->tickets_.end()) {
    it->second = Ticket::Acked;
    link->changed_.notify_all();
  } else if (link->abandoned_.erase(mid) == 0) {
    link->early_acks_.insert(mid);
  }
}

void MqttLink::OnLog(mosquitto*, void* self, int level, const char* text) {
  if (level != MOSQ_LOG_ERR || text == nullptr) return;
  auto* link = static_cast<MqttLink*>(self);
  std::lock_guard<std::mutex> lock(link->mutex_);
  link->last_log_error_ = text;
}

// ---- The UI thread's side ----

void MqttLink::WantFilter(Subscriber subscriber, const std::string& filter) {
  uint64_t session = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Filter& f = filters_[filter];
    f.subscribers.insert(subscriber);
    if (f.state != FilterState::Off || !up_) return;
    f.state = FilterState::Pending;
    session = session_;
  }
  std::lock_guard<std::mutex> lock(instance_mutex_);
  if (mosq_ != nullptr && instance_session_ == session) Subscribe(mosq_, session, filter);
}

void MqttLink::DropFilter(Subscriber subscriber, const std::string& filter) {
  uint64_t session = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [topic, list] : registrations_) {
      if (FilterOf(topic) != filter) continue;
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const auto& r) { return r->subscriber == subscriber; }),
                 list.end());
    }
    for (auto it = registrations_.begin(); it != registrations_.end();) {
      it = it->second.empty() ? registrations_.erase(it) : std::next(it);
    }
    auto f = filters_.find(filter);
    if (f == filters_.end()) return;
    f->second.subscribers.erase(subscriber);
    if (!f->second.subscribers.empty()) return;
    bool at_broker = f->second.state != FilterState::Off && up_;
    if (f->second.state == FilterState::Granted) --granted_;
    filters_.erase(f);
    for (auto it = cache_.begin(); it != cache_.end();) {
      it = FilterOf(it->first) == filter ? cache_.erase(it) : std::next(it);
    }
    if (!at_broker) return;
    session = session_;
  }
  Unsubscribe(session, filter);
}

void MqttLink::Unsubscribe(uint64_t session, const std::string& filter) {
  std::lock_guard<std::mutex> lock(instance_mutex_);
  if (mosq_ != nullptr && instance_session_ == session) {
    mosquitto_unsubscribe(mosq_, nullptr, filter.c_str());
  }
}

void MqttLink::DropSubscriber(Subscriber subscriber) {
  std::vector<std::string> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [filter, f] : filters_) {
      if (f.subscribers.count(subscriber)) held.push_back(filter);
    }
  }
  for (const std::string& filter : held) DropFilter(subscriber, filter);
}

void MqttLink::Register(Subscriber subscriber, const std::shared_ptr<Listener>& listener,
                        const std::string& topic, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto regs = registrations_.find(topic);
  if (regs == registrations_.end())
    regs = registrations_.emplace(topic, decltype(regs->second)()).first;
  for (const auto& r : regs->second) {
    if (r->subscriber == subscriber && r->name == name) return;
  }
  auto r = std::make_shared<Registration>();
  r->subscriber = subscriber;
  r->name = name;
  r->listener = listener;
  regs->second.push_back(std::move(r));
}

void MqttLink::Unregister(Subscriber subscriber, const std::string& topic,
                          const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto regs = registrations_.find(topic);
  if (regs == registrations_.end()) return;
  auto& list = regs->second;
  list.erase(
      std::remove_if(list.begin(), list.end(),
                     [&](const auto& r) { return r->subscriber == subscriber && r->name == name; }),
      list.end());
  if (list.empty()) registrations_.erase(regs);
}

bool MqttLink::HasRegistrations(Subscriber subscriber, const std::string& filter) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [topic, list] : registrations_) {
    if (FilterOf(topic) != filter) continue;
    for (const auto& r : list) {
      if (r->subscriber == subscriber) return true;
    }
  }
  return false;
}

MqttLink::Held MqttLink::Last(const std::string& topic, const std::string& filter,
                              std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto settled = [&] {
    auto f = filters_.find(filter);
    return !up_ || !answering_ || f == filters_.end() || f->second.state == FilterState::Settled ||
           f->second.state == FilterState::Refused;
  };
  changed_.wait_for(lock, std::max(wait, std::chrono::milliseconds(0)), settled);
  if (!up_) Fail(mqtterr::kNotConnected, "MQTT broker not connected: " + reason_);
  auto f = filters_.find(filter);
  if (f != filters_.end()) {
    if (f->second.state == FilterState::Refused) {
      Fail(mqtterr::kRefused, "MQTT: the broker refused the subscription to " + filter);
    }
    if (f->second.state != FilterState::Settled && !answering_) {
      Fail(mqtterr::kNotAnswering, "MQTT broker not answering: " + not_answering_);
    }
    if (f->second.state != FilterState::Settled) {
      Fail(mqtterr::kNoValue, "MQTT: the broker did not confirm the subscription to " + filter +
                                  " within " + Seconds(wait));
    }
  }
  auto it = cache_.find(topic);
  return Held(std::move(lock), it == cache_.end() ? nullptr : &it->second);
}

void MqttLink::Publish(const std::string& topic, const std::string& payload,
                       std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  uint64_t session = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!up_) Fail(mqtterr::kNotConnected, "MQTT broker not connected: " + reason_);
    if (!answering_) Fail(mqtterr::kNotAnswering, "MQTT broker not answering: " + not_answering_);
    session = session_;
  }
  int mid = 0;
  int rc = MOSQ_ERR_NO_CONN;
  {
    std::lock_guard<std::mutex> lock(instance_mutex_);
    if (mosq_ != nullptr && instance_session_ == session) {
      rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, true);
    }
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Until the broker acknowledges it, what it holds on the topic is not known.
  auto delivered = delivered_.find(topic);
  if (delivered == delivered_.end()) delivered = delivered_.emplace(topic, Delivered()).first;
  delivered->second.known = false;
  auto acknowledged = [&] {
    delivered->second.payload = payload;
    delivered->second.known = true;
  };
  if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || session != session_) {
    Fail(mqtterr::kNotConnected,
         "MQTT broker not connected: " + (reason_.empty() ? "the connection was lost" : reason_));
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    Fail(mqtterr::kWriteFailed,
         "MQTT: the write of " + topic + " is refused: " + mosquitto_strerror(rc));
  }
  if (early_acks_.erase(mid) != 0) {
    acknowledged();
    return;
  }
  tickets_[mid] = Ticket::Waiting;
  changed_.wait_until(lock, deadline, [&] {
    auto t = tickets_.find(mid);
    return session != session_ || t == tickets_.end() || t->second == Ticket::Acked;
  });
  if (session != session_) {
    Fail(mqtterr::kNotConnected, "MQTT broker not connected: " + reason_ +
                                     " (before the broker acknowledged " + topic + ")");
  }
  auto t = tickets_.find(mid);
  bool acked = t != tickets_.end() && t->second == Ticket::Acked;
  if (t != tickets_.end()) tickets_.erase(t);
  if (acked) {
    acknowledged();
    return;
  }
  abandoned_.insert(mid);
  if (answering_) {
    answering_ = false;
    not_answering_ = "it did not acknowledge the write of " + topic + " within " +
                     Seconds(timeout) + "; writes fail at once until it answers again";
    Event("the broker at " + Where() + " is not answering: " + not_answering_);
  }
  Fail(mqtterr::kNotAcknowledged, "MQTT: the broker did not acknowledge the write of " + topic +
                                      " within " + Seconds(timeout));
}

void MqttLink::PublishNoWait(const std::string& topic, const std::string& payload, bool retain) {
  uint64_t session = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!up_) Fail(mqtterr::kNotConnected, "MQTT broker not connected: " + reason_);
    session = session_;
  }
  int mid = 0;
  int rc = MOSQ_ERR_NO_CONN;
  {
    std::lock_guard<std::mutex> lock(instance_mutex_);
    if (mosq_ != nullptr && instance_session_ == session) {
      rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || session != session_) {
    Fail(mqtterr::kNotConnected,
         "MQTT broker not connected: " + (reason_.empty() ? "the connection was lost" : reason_));
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    Fail(mqtterr::kWriteFailed,
         "MQTT: the write of " + topic + " is refused: " + mosquitto_strerror(rc));
  }
  // Nobody waits for its acknowledgement.
  if (early_acks_.erase(mid) == 0) abandoned_.insert(mid);
}

std::set<std::string> MqttLink::BrokerFilters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<std::string> out;
  for (const auto& [filter, f] : filters_) {
    if (f.state != FilterState::Off) out.insert(filter);
  }
  return out;
}

std::optional<std::string> MqttLink::Cached(const std::string& topic) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = cache_.find(topic);
  if (it == cache_.end()) return std::nullopt;
  return it->second.payload;
}

void MqttLink::ForgetDelivered() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [topic, delivered] : delivered_) delivered.known = false;
}

}  // namespace vk::mqtt
