#include "platform/mqtt/mqtt_link.h"

#include <mosquitto.h>

#include <algorithm>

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

bool Gone(int rc) { return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST; }

}  // namespace

MqttLink::MqttLink(MqttConfig config, EventLoop& loop, EventHandler on_event, int connection)
    : config_(config),
      loop_(loop),
      settle_timer_(loop.MakeTimer([this] { SettleWhenQuiet(); })),
      session_(std::move(config), connection, loop, *this, std::move(on_event)) {}

MqttLink::~MqttLink() { Stop(); }

void MqttLink::Start() { session_.Start(); }

void MqttLink::Stop() {
  session_.Stop();
  settle_timer_->Stop();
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
}

void MqttLink::SubscribeAtBroker(const std::string& name, SubscriptionTable::Filter& filter) {
  int mid = 0;
  int rc = session_.Subscribe(name, mid);
  if (Gone(rc)) return;  // the session ends anyway
  if (rc != MOSQ_ERR_SUCCESS) {
    filter.state = SubscriptionTable::State::Refused;
    return;
  }
  subscriptions_.Subscribing(filter, mid);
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
    SettleWhenQuiet();
  }
  RequireUp();
  if (const SubscriptionTable::Filter* f = subscriptions_.Find(filter)) {
    if (f->state == State::Refused) throw SubscriptionRefused(filter);
    if (f->state != State::Settled && !session_.answering()) {
      throw NotAnswering(session_.not_answering());
    }
    if (f->state != State::Settled) throw SubscriptionNotConfirmed(filter, wait);
  }
  return subscriptions_.Last(topic);
}

void MqttLink::SessionUp() {
  for (const std::string& name : subscriptions_.All()) {
    if (SubscriptionTable::Filter* f = subscriptions_.Find(name)) SubscribeAtBroker(name, *f);
  }
}

void MqttLink::SessionDown() {
  subscriptions_.SessionEnded();
  settle_timer_->Stop();
}

void MqttLink::SubscribeAnswered(int mid, bool granted) { subscriptions_.Answered(mid, granted); }

void MqttLink::SocketRead() {
  last_read_ = Clock::now();
  if (subscriptions_.granted() == 0) return;
  if (last_read_ - subscriptions_.granted_at() >= kSettleAtMost) {
    Settle();
    return;
  }
  settle_timer_->StartIn(kQuietFor);  // moved on by every read until the socket is quiet
}

void MqttLink::SettleWhenQuiet() {
  if (subscriptions_.granted() == 0) return;
  Clock::time_point now = Clock::now();
  if ((now - last_read_ >= kQuietFor && session_.Quiet()) ||
      now - subscriptions_.granted_at() >= kSettleAtMost) {
    Settle();
  } else if (!settle_timer_->Active()) {
    settle_timer_->StartIn(kQuietFor);
  }
}

void MqttLink::Settle() {
  using State = SubscriptionTable::State;
  delivered_.ForEachKnown([&](const std::string& topic, const std::string& payload) {
    // A record delivered under a filter now settled that the broker did not hand over:
    // it lost it (a restart without persistence). Ours goes back, as for an older copy,
    // before anyone reads the topic.
    size_t cut = topic.rfind('/');
    if (cut == std::string::npos) return;
    scratch_.assign(topic, 0, cut);
    scratch_ += "/+";
    const SubscriptionTable::Filter* f = subscriptions_.Find(scratch_);
    if (f == nullptr || f->state != State::Granted) return;
    if (subscriptions_.Last(topic) != nullptr) return;
    subscriptions_.Keep(topic, payload);
    PutBack(topic.c_str(), payload);
  });
  subscriptions_.Settle();
  settle_timer_->Stop();
  if (size_t n = delivered_.TakePutBack(); n > 0) {
    LinkEvent e;
    e.kind = LinkEvent::Kind::PutBack;
    e.records = n;
    session_.Tell(std::move(e));
  }
}

// ---- Messages ----

void MqttLink::MessageArrived(const mosquitto_message& message) {
  const std::string_view topic(message.topic);
  size_t length = message.payloadlen > 0 ? static_cast<size_t>(message.payloadlen) : 0;
  // Only enough of a long payload is kept to tell that it is too long.
  const std::string_view payload(static_cast<const char*>(message.payload),
                                 std::min(length, kMaxPayloadBytes + 1));
  if (!subscriptions_.Covers(topic)) return;  // a message still under way for a filter let go
  // The cache holds what the broker will hold once ours is back.
  const std::string* ours = delivered_.Arrived(topic, payload, message.retain);
  subscriptions_.Keep(topic, ours != nullptr ? std::string_view(*ours) : payload, &loop_);
  if (ours != nullptr) PutBack(message.topic, *ours);
}

void MqttLink::PutBack(const char* topic, const std::string& payload) {
  int mid = 0;
  if (session_.Publish(topic, payload, true, mid) != MOSQ_ERR_SUCCESS) return;  // the next
  delivered_.PutBack();  // session compares again; nobody waits for the acknowledgement
}

// ---- Writes ----

void MqttLink::Publish(const std::string& topic, const std::string& payload, milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + std::max(timeout, milliseconds(0));
  RequireWritable();
  const uint64_t session = session_.id();
  int mid = 0;
  int rc = session_.Publish(topic.c_str(), payload, true, mid);
  // Until the broker acknowledges it, what it holds on the topic is not known.
  DeliveredRecords::Record& delivered = delivered_.Writing(topic);
  if (Gone(rc) || session != session_.id()) {
    throw NotConnected(session_.reason().empty() ? kConnectionLost : session_.reason());
  }
  if (rc != MOSQ_ERR_SUCCESS) throw WriteRefused(topic, mosquitto_strerror(rc));
  switch (session_.AwaitAck(mid, deadline)) {
    case Session::Ack::Received:
      DeliveredRecords::Acknowledged(delivered, payload);
      return;
    case Session::Ack::SessionEnded:
      throw NotConnected(LostBeforeAcknowledged(session_.reason(), topic));
    case Session::Ack::TimedOut:
      break;
  }
  session_.GiveUp(topic, timeout);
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
