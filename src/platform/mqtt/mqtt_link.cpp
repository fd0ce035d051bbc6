#include "platform/mqtt/mqtt_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/mqtt/mqtt_errors.h"
#include "platform/mqtt/payload.h"

namespace vk::mqtt {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The broker sends a filter's retained messages right behind its SUBACK: the filter
// counts as settled once nothing more has come for a moment after the last read, or a
// while after the grant (a station that publishes without a pause does not hold it up).
constexpr milliseconds kQuietFor{5};
constexpr milliseconds kSettleAtMost{100};
/// A sync mark not back by then (a broker whose access rules drop it): the connection
/// settles by the quiet rule above from then on.
constexpr milliseconds kMarkWait{2000};
/// The most topics in one SUBSCRIBE.
constexpr size_t kMaxBatch = 128;

bool Gone(int rc) { return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST; }

/// The user properties of the host's writes.
constexpr const char* kHostProperty = "varkelon-host";
constexpr const char* kWriteProperty = "varkelon-write";

/// This process among the host's lives: the time it first wrote, in ms since 1970.
uint64_t Instance() {
  static const uint64_t instance = static_cast<uint64_t>(
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  return instance;
}

/// A property list built for one write and freed after it.
struct Properties {
  mosquitto_property* list = nullptr;
  ~Properties() { mosquitto_property_free_all(&list); }
};

uint64_t Nonce() {
  std::random_device random;
  return (static_cast<uint64_t>(random()) << 32) ^ random();
}

}  // namespace

MqttLink::MqttLink(MqttConfig config, EventLoop& loop, EventHandler on_event, int connection,
                   std::shared_ptr<BrokerHealth> health)
    : config_(config),
      loop_(loop),
      settle_timer_(loop.MakeTimer([this] { SettleWhenQuiet(); })),
      nonce_(Nonce()),
      mark_timer_(loop.MakeTimer([this] {
        // The mark did not come back: the broker drops it (its access rules, say).
        if (!session_.up() || marks_back_ >= pending_mark_ || !session_.answering()) return;
        marks_failed_ = true;
        SettleWhenQuiet();
      })),
      session_(std::move(config), connection, loop, *this, std::move(on_event), std::move(health)) {
}

MqttLink::~MqttLink() { Stop(); }

void MqttLink::Start() { session_.Start(); }

void MqttLink::Stop() {
  session_.Stop();
  settle_timer_->Stop();
  mark_timer_->Stop();
}

void MqttLink::RequireUp() const {
  if (!session_.up()) throw NotConnected(session_.reason());
}

void MqttLink::RequireWritable() const {
  RequireUp();
  if (!session_.answering()) throw NotAnswering(session_.not_answering());
}

// ---- Subscriptions ----

void MqttLink::WantFilter(Subscriber subscriber, const std::string& filter) {
  SubscriptionTable::Filter& f = subscriptions_.Want(subscriber, filter);
  if (f.state != SubscriptionTable::State::Off || !session_.up()) return;
  SubscribeAtBroker(filter, f);
  SendMark();
}

void MqttLink::SubscribeAtBroker(const std::string& name, SubscriptionTable::Filter& filter) {
  int mid = 0;
  int rc = session_.Subscribe(name, mid);
  if (Gone(rc)) return;  // the session ends anyway
  if (rc != MOSQ_ERR_SUCCESS) {
    filter.state = SubscriptionTable::State::Refused;
    return;
  }
  subscriptions_.Subscribing(filter, mid, next_mark_);
  batches_.emplace_back(mid, std::vector<std::string>{name});
}

void MqttLink::SendMark() {
  if (!ByMarks()) return;
  const uint64_t mark = next_mark_++;
  scratch_ = std::to_string(nonce_) + " " + std::to_string(mark);
  int mid = 0;
  if (session_.Publish(config_.sync_topic.c_str(), scratch_, false, mid) != MOSQ_ERR_SUCCESS)
    return;
  pending_mark_ = mark;
  if (!mark_timer_->Active()) {
    mark_sent_ = Clock::now();
    mark_timer_->StartIn(kMarkWait);
  }
}

void MqttLink::MarkArrived(std::string_view payload) {
  const size_t blank = payload.find(' ');
  uint64_t nonce = 0, mark = 0;
  if (blank == std::string_view::npos ||
      std::from_chars(payload.data(), payload.data() + blank, nonce).ec != std::errc() ||
      std::from_chars(payload.data() + blank + 1, payload.data() + payload.size(), mark).ec !=
          std::errc() ||
      nonce != nonce_ || mark <= marks_back_ || mark >= next_mark_) {
    return;  // another client's, or one of an earlier session
  }
  marks_back_ = mark;
  mark_timer_->Stop();
  if (pending_mark_ > marks_back_) {
    mark_sent_ = Clock::now();
    mark_timer_->StartIn(kMarkWait);
  }
  Settle(mark);
}

void MqttLink::DropFilter(Subscriber subscriber, const std::string& filter) {
  bool at_broker = false;
  if (subscriptions_.Drop(subscriber, filter, at_broker) && at_broker && session_.up()) {
    session_.Unsubscribe(filter);
  }
}

void MqttLink::DropSubscriber(Subscriber subscriber) {
  for (const std::string& filter : subscriptions_.HeldBy(subscriber))
    DropFilter(subscriber, filter);
}

void MqttLink::Register(Subscriber subscriber, const std::shared_ptr<Listener>& listener,
                        const std::string& topic, const std::string& name) {
  subscriptions_.Register(subscriber, listener, topic, name);
}

void MqttLink::Unregister(Subscriber subscriber, const std::string& topic,
                          const std::string& name) {
  subscriptions_.Unregister(subscriber, topic, name);
}

bool MqttLink::HasRegistrations(Subscriber subscriber, const std::string& filter) const {
  return subscriptions_.HasRegistrations(subscriber, filter);
}

const Message* MqttLink::Last(const std::string& topic, const std::string& filter,
                              milliseconds wait) {
  using State = SubscriptionTable::State;
  const Clock::time_point deadline = Clock::now() + std::max(wait, milliseconds(0));
  auto settled = [&] {
    const SubscriptionTable::Filter* f = subscriptions_.Find(filter);
    return !session_.up() || !session_.answering() || f == nullptr || f->state == State::Settled ||
           f->state == State::Refused;
  };
  // In slices of kQuietFor, so that a quiet socket settles the filter.
  while (!settled() && Clock::now() < deadline) {
    if (!session_.WaitStep(std::min(deadline, Clock::now() + kQuietFor))) break;
    if (ByMarks() && pending_mark_ > marks_back_ && Clock::now() - mark_sent_ >= kMarkWait) {
      marks_failed_ = true;  // as the mark's timer would have found between two calls
    }
    SettleWhenQuiet();
  }
  RequireUp();
  if (const SubscriptionTable::Filter* f = subscriptions_.Find(filter)) {
    if (f->state == State::Refused) throw SubscriptionRefused(filter);
    if (f->state != State::Settled && !session_.answering()) {
      throw NotAnswering(session_.not_answering());
    }
    if (f->state != State::Settled) {
      // A broker that does not confirm a subscription in time does not answer: the
      // calls after this one fail at once, as after a write it did not acknowledge.
      session_.GiveUp(NotConfirmedCause(filter, wait));
      throw SubscriptionNotConfirmed(filter, wait);
    }
  }
  return subscriptions_.Last(topic);
}

void MqttLink::SessionUp() {
  // Everything held again, in SUBSCRIBEs of many topics: the sync topic first, then
  // one mark for all of them.
  std::vector<std::string> names = subscriptions_.All();
  // Its own state, to put right what another client writes there.
  if (!config_.state_topic.empty()) names.insert(names.begin(), config_.state_topic);
  if (ByMarks()) names.insert(names.begin(), config_.sync_topic);
  for (size_t first = 0; first < names.size(); first += kMaxBatch) {
    const size_t count = std::min(kMaxBatch, names.size() - first);
    std::vector<char*> topics;
    for (size_t i = first; i < first + count; ++i) topics.push_back(names[i].data());
    int mid = 0;
    int rc = session_.SubscribeMany(topics.data(), static_cast<int>(count), mid);
    if (Gone(rc)) return;  // the session ends anyway
    for (size_t i = first; i < first + count; ++i) {
      SubscriptionTable::Filter* f = subscriptions_.Find(names[i]);
      if (f == nullptr) continue;  // the sync topic
      if (rc != MOSQ_ERR_SUCCESS) {
        f->state = SubscriptionTable::State::Refused;
      } else {
        subscriptions_.Subscribing(*f, mid, next_mark_);
      }
    }
    if (rc == MOSQ_ERR_SUCCESS) {
      batches_.emplace_back(
          mid, std::vector<std::string>(names.begin() + static_cast<long>(first),
                                        names.begin() + static_cast<long>(first + count)));
    }
  }
  session_mark_ = next_mark_;
  if (ByMarks()) {
    SendMark();
  } else if (subscriptions_.All().empty()) {
    SessionSettled();  // nothing to wait for
  }
}

void MqttLink::SessionDown() {
  subscriptions_.SessionEnded();
  delivered_.SessionEnded();
  settle_timer_->Stop();
  mark_timer_->Stop();
  batches_.clear();
  marks_back_ = pending_mark_ = session_mark_ = 0;
  next_mark_ = 1;  // a late mark of the ended session carries another session's numbers
  marks_failed_ = false;
}

void MqttLink::SubscribeAnswered(int mid, int count, const bool* granted) {
  auto batch =
      std::find_if(batches_.begin(), batches_.end(), [&](const auto& b) { return b.first == mid; });
  if (batch == batches_.end()) return;  // of an ended session
  const std::vector<std::string>& names = batch->second;
  for (size_t i = 0; i < names.size(); ++i) {
    bool ok = static_cast<int>(i) < count && granted[i];
    if (names[i] == config_.state_topic) continue;  // watched where the broker lets us
    if (names[i] == config_.sync_topic) {
      if (!ok && !marks_failed_) {
        marks_failed_ = true;  // the broker will not send our marks back
        settle_timer_->StartIn(kQuietFor);
      }
      continue;
    }
    subscriptions_.Answered(names[i], mid, ok);
  }
  batches_.erase(batch);
}

void MqttLink::SocketRead() {
  last_read_ = Clock::now();
  if (ByMarks() || subscriptions_.granted() == 0) return;
  if (last_read_ - subscriptions_.granted_at() >= kSettleAtMost) {
    Settle();
    return;
  }
  settle_timer_->StartIn(kQuietFor);  // moved on by every read until the socket is quiet
}

void MqttLink::SettleWhenQuiet() {
  if (ByMarks()) return;
  if (subscriptions_.granted() == 0) {
    if (session_.up() && !session_.said_online() && subscriptions_.AtBroker().empty()) {
      SessionSettled();
    }
    return;
  }
  Clock::time_point now = Clock::now();
  if ((now - last_read_ >= kQuietFor && session_.Quiet()) ||
      now - subscriptions_.granted_at() >= kSettleAtMost) {
    Settle();
  } else if (!settle_timer_->Active()) {
    settle_timer_->StartIn(kQuietFor);
  }
}

void MqttLink::Settle(uint64_t mark) {
  using State = SubscriptionTable::State;
  delivered_.ForEachToPutBack([&](const std::string& topic, DeliveredRecords::Record& record) {
    // A record delivered on a topic now settled that the broker did not hand over: it
    // lost it (a restart without persistence). Ours goes back, as for an older copy,
    // before anyone reads the topic.
    const SubscriptionTable::Filter* f = subscriptions_.Find(topic);
    if (f == nullptr || f->state != State::Granted || f->mark > mark) return;
    if (subscriptions_.Last(topic) != nullptr) return;
    subscriptions_.Keep(topic, record.payload);
    PutBack(topic.c_str(), record);
  });
  subscriptions_.Settle(mark);
  if (!ByMarks()) settle_timer_->Stop();
  if (size_t n = delivered_.TakePutBack(); n > 0) {
    LinkEvent e;
    e.kind = LinkEvent::Kind::PutBack;
    e.records = n;
    session_.Tell(std::move(e));
  }
  if (!ByMarks() || mark >= session_mark_) SessionSettled();
}

void MqttLink::SessionSettled() {
  if (session_.said_online()) return;
  for (const std::string& topic : pointers_) PublishPointer(topic);
  // The copies put back are on their way ahead of it: a station sees them first.
  session_.SayOnline();
}

std::string MqttLink::EndedState() const {
  const int64_t t = session_.ended_timestamp();
  return t == 0 ? "" : HostStatePayload(false, t);
}

void MqttLink::Place(const std::string& station, const std::string& pointer_topic) {
  (void)station;
  if (std::find(pointers_.begin(), pointers_.end(), pointer_topic) != pointers_.end()) return;
  pointers_.push_back(pointer_topic);
  if (session_.said_online()) PublishPointer(pointer_topic);
}

void MqttLink::PublishPointer(const std::string& topic) {
  if (config_.state_topic.empty()) return;
  if (pointer_payload_.empty()) {
    pointer_payload_ = "{\"state\":\"" + config_.state_topic +
                       "\",\"connection\":" + std::to_string(session_.connection()) + "}";
  }
  int mid = 0;
  session_.Publish(topic.c_str(), pointer_payload_, true, mid);  // the next session again
}

// ---- Messages ----

DeliveredRecords::Origin MqttLink::OriginOf(const mqtt5__property* properties) const {
  DeliveredRecords::Origin origin;
  std::string host, write;
  const mosquitto_property* p = properties;
  for (bool skip = false; p != nullptr; skip = true) {
    char *name = nullptr, *value = nullptr;
    p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, skip);
    if (p != nullptr && name != nullptr && value != nullptr) {
      if (std::strcmp(name, kHostProperty) == 0) host = value;
      if (std::strcmp(name, kWriteProperty) == 0) write = value;
    }
    std::free(name);
    std::free(value);
  }
  if (host.empty()) return origin;  // no host's: another writer's, or MQTT 3.1.1
  origin.told = true;
  const size_t dot = write.find('.');
  uint64_t instance = 0, sequence = 0;
  if (host != config_.host_id || dot == std::string::npos ||
      std::from_chars(write.data(), write.data() + dot, instance).ec != std::errc() ||
      std::from_chars(write.data() + dot + 1, write.data() + write.size(), sequence).ec !=
          std::errc() ||
      instance != Instance()) {
    return origin;  // another host's, or an earlier life of this one
  }
  origin.ours = true;
  origin.sequence = sequence;
  return origin;
}

void MqttLink::MessageArrived(const mosquitto_message& message, const mqtt5__property* properties) {
  const std::string_view topic(message.topic);
  size_t length = message.payloadlen > 0 ? static_cast<size_t>(message.payloadlen) : 0;
  // Only enough of a long payload is kept to tell that it is too long.
  const std::string_view payload(static_cast<const char*>(message.payload),
                                 std::min(length, kMaxPayloadBytes + 1));
  if (!config_.sync_topic.empty() && topic == config_.sync_topic) {
    MarkArrived(payload);
    return;
  }
  if (!config_.state_topic.empty() && topic == config_.state_topic) {
    session_.StateArrived(payload);
    return;
  }
  if (!subscriptions_.Covers(topic)) return;  // a message still under way for a topic let go
  // The cache holds what the broker will hold once ours is back.
  DeliveredRecords::Verdict v =
      delivered_.Arrived(topic, payload, message.retain, [&] { return OriginOf(properties); });
  subscriptions_.Keep(topic, v.keep != nullptr ? std::string_view(*v.keep) : payload, &loop_);
  if (v.put_back) PutBack(message.topic, *v.record);
}

void MqttLink::PutBack(const char* topic, DeliveredRecords::Record& record) {
  int mid = 0;
  if (session_.Publish(topic, record.payload, true, mid) != MOSQ_ERR_SUCCESS) return;  // the next
  delivered_.PutBack(record);  // session compares again; nobody waits for the acknowledgement
}

// ---- Writes ----

void MqttLink::Publish(const std::string& topic, const std::string& payload, milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + std::max(timeout, milliseconds(0));
  RequireWritable();
  const uint64_t session = session_.id();
  int mid = 0;
  const uint64_t sequence = ++writes_;
  Properties properties;
  if (session_.mqtt5()) {
    scratch_ = std::to_string(Instance()) + "." + std::to_string(sequence);
    mosquitto_property_add_string_pair(&properties.list, MQTT_PROP_USER_PROPERTY, kHostProperty,
                                       config_.host_id.c_str());
    mosquitto_property_add_string_pair(&properties.list, MQTT_PROP_USER_PROPERTY, kWriteProperty,
                                       scratch_.c_str());
  }
  int rc = session_.Publish(topic.c_str(), payload, true, mid, properties.list);
  // Until the broker acknowledges it, what it holds on the topic is not known.
  DeliveredRecords::Record& delivered = delivered_.Writing(topic);
  if (session != session_.id() && rc == MOSQ_ERR_SUCCESS) {
    DeliveredRecords::InFlight(delivered, payload, sequence);  // it may have gone out
  }
  if (Gone(rc) || session != session_.id()) {
    throw NotConnected(session_.reason().empty() ? kConnectionLost : session_.reason());
  }
  if (rc != MOSQ_ERR_SUCCESS) throw WriteRefused(topic, mosquitto_strerror(rc));
  switch (session_.AwaitAck(mid, deadline)) {
    case Session::Ack::Received:
      DeliveredRecords::Acknowledged(delivered, payload, sequence);
      return;
    case Session::Ack::Refused:
      // The broker does not hold it (its access rules, say): nothing of ours there.
      throw WriteRefused(topic, "the broker refused it: " + session_.refused_reason());
    case Session::Ack::SessionEnded:
      // The newest record the host has: put back in the next session where the broker
      // lacks it.
      DeliveredRecords::InFlight(delivered, payload, sequence);
      throw NotConnected(LostBeforeAcknowledged(session_.reason(), topic));
    case Session::Ack::TimedOut:
      break;
  }
  DeliveredRecords::InFlight(delivered, payload, sequence);
  session_.GiveUp(NotAnsweringCause(topic, timeout));
  throw NotAcknowledged(topic, timeout);
}

void MqttLink::PublishNoWait(const std::string& topic, const std::string& payload, bool retain) {
  RequireWritable();
  int mid = 0;
  int rc = session_.Publish(topic.c_str(), payload, retain, mid);
  // A record delivered there before is not what the broker holds any more.
  if (retain) delivered_.Overwritten(topic);
  if (Gone(rc)) {
    throw NotConnected(session_.reason().empty() ? kConnectionLost : session_.reason());
  }
  if (rc != MOSQ_ERR_SUCCESS) throw WriteRefused(topic, mosquitto_strerror(rc));
}

}  // namespace vk::mqtt
