#include "platform/mqtt/mqtt_server.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "platform/mqtt/mqtt_errors.h"
#include "platform/mqtt/payload.h"
#include "platform/mqtt/string_map.h"
#include "platform/mqtt/topics.h"

namespace vk::mqtt {

struct MqttServer::Shared : std::enable_shared_from_this<MqttServer::Shared> {
  Shared(MqttConfig c, std::string id, EventLoop& l, MqttLink::EventHandler e)
      : config(std::move(c)), host_id(std::move(id)), loop(l), on_event(std::move(e)) {}

  const MqttConfig config;  // as given, with the first connection's client id resolved
  const std::string host_id;
  EventLoop& loop;
  const MqttLink::EventHandler on_event;
  /// Whether the broker answers, for every connection to it.
  std::shared_ptr<BrokerHealth> health = std::make_shared<BrokerHealth>();
  /// The connections; the first carries the host's state. Each station stays on the
  /// one it first came to (the loop's thread only, as the rest below).
  std::vector<std::shared_ptr<MqttLink>> links;
  std::vector<size_t> stations;  // per connection
  StringMap<size_t> station_link;
  MqttLink::Subscriber next_subscriber = 1;
  bool stopped = false;

  std::function<void(const std::string&, const Value&)> on_write;
  ReadFaultHandler on_read_fault;
  /// The read faults told, by topic: the serial of the refused message, or kNothing
  /// for a topic nothing had arrived on. A good read forgets its topic.
  StringMap<uint64_t> told;

  /// Opens connection number links.size() + 1.
  MqttLink& AddLink();
  /// Connection `number` was lost: another that is up says so on its state.
  void SayLost(int number);
  /// The connection of `station`: the one it came to first, else the one with the
  /// fewest stations, else (automatic, every one full) a new one. A new connection's
  /// first use waits for its first attempt, as the first Connect does, while the
  /// first connection is up.
  MqttLink& LinkFor(const std::string& station);
};

namespace {

using Shared = MqttServer::Shared;

constexpr uint64_t kNothing = 0;  // message serials start at 1

/// A call's time-out in seconds as a wait; a negative one waits not at all.
std::chrono::milliseconds Wait(int32_t seconds) {
  return std::chrono::seconds(std::clamp<int32_t>(seconds, 0, 24 * 3600));
}

/// Raises `error`, told first to the host when this message (or this absence) has
/// not been told yet: a station's full transfer reads the same refused message again
/// after every test wait.
[[noreturn]] void ReadFault(Shared& shared, const std::string& topic, uint64_t serial,
                            const RuntimeError& error, const std::string& context) {
  if (shared.on_read_fault) {
    auto [told, fresh] = shared.told.try_emplace(topic, serial);
    if (fresh || told->second != serial) {
      told->second = serial;
      // An observer that fails must not change what the read raises.
      try {
        shared.on_read_fault(error, context);
      } catch (...) {
      }
    }
  }
  throw error;
}

void ReadGood(Shared& shared, const std::string& topic) {
  if (shared.told.empty()) return;
  auto it = shared.told.find(topic);
  if (it != shared.told.end()) shared.told.erase(it);
}

/// What a read found wrong with a message, taken while the message was at hand.
struct Refusal {
  std::string fault, excerpt;
  uint64_t serial = 0;
};

Refusal RefusalOf(const Decoded& d, const Message& m) {
  return {d.fault, Excerpt(m.payload), m.serial};
}

[[noreturn]] void RefusedPayload(Shared& shared, const std::string& topic, const Refusal& r,
                                 const std::string& context) {
  ReadFault(shared, topic, r.serial, BadPayload(topic, r.fault, r.excerpt), context);
}

[[noreturn]] void NothingThere(Shared& shared, const std::string& topic,
                               const std::string& context) {
  ReadFault(shared, topic, kNothing, NothingReceived(topic), context);
}

/// A name's topic and its station's connection, made at the name's first use; `held`
/// while the object holds the topic's filter, so that a read asks for it only once; the
/// last message it decoded, so that a read of the same message again (a status every
/// tick) decodes nothing.
struct Resolved {
  Resolved(VariableTopic t, MqttLink* l) : topic(std::move(t)), link(l) {}

  VariableTopic topic;
  MqttLink* link;
  bool held = false;
  uint64_t decoded_serial = 0;  // no message has serial 0
  Decoded decoded;

  template <class Decode>
  const Decoded& DecodedOf(const Message& m, Decode decode) {
    if (decoded_serial != m.serial) {
      decoded = decode(m.payload);
      decoded_serial = m.serial;
    }
    return decoded;
  }
};

/// A status: one whole number (1.4 or 0.6 converted would round to 1, "in order").
Decoded DecodeStatus(std::string_view payload) {
  Decoded d = DecodeNumber(payload);
  if (d.ok() && d.value.kind() == Value::Kind::Double &&
      std::floor(d.value.ToDouble()) != d.value.ToDouble()) {
    d.fault = "the payload is a number with a fraction, not a whole number";
  }
  return d;
}

/// A server object that holds subscriptions: it lets go of all of them when it goes.
class Subscriptions {
 public:
  explicit Subscriptions(std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)), subscriber_(shared_->next_subscriber++) {}
  ~Subscriptions() {
    for (auto& link : shared_->links) link->DropSubscriber(subscriber_);
  }
  Subscriptions(const Subscriptions&) = delete;
  Subscriptions& operator=(const Subscriptions&) = delete;

 protected:
  /// The first connection: the one Start and Connect ask.
  MqttLink& first() { return *shared_->links.front(); }
  const std::string& prefix() { return shared_->config.topic_prefix; }
  std::shared_ptr<Shared> shared_;
  MqttLink::Subscriber subscriber_;
};

struct MqttInstance : OrviServerInstance {
  std::shared_ptr<Shared> shared;
  explicit MqttInstance(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
};

struct MqttRuntime : OrviServerRuntime, Subscriptions {
  using Subscriptions::Subscriptions;
  StringMap<Resolved> stations;  // by station

  void Start() override { first().RequireUp(); }

  Value ErrorStatus(const std::string& station, int16_t timeout) override {
    auto it = stations.find(station);
    if (it == stations.end()) {
      VariableTopic t = TopicOfStatus(prefix(), station);
      MqttLink* link = &shared_->LinkFor(t.station);
      it = stations.emplace(station, Resolved(std::move(t), link)).first;
    }
    Resolved& r = it->second;
    MqttLink& link = *r.link;
    link.RequireUp();
    if (!r.held) {
      link.WantFilter(subscriber_, r.topic.filter);
      r.held = true;
    }
    const Message* m = link.Last(r.topic.topic, r.topic.filter, Wait(timeout));
    // A station that never said anything, or not lately, is not in order.
    if (m == nullptr) return Value::Int16(0);
    if (std::chrono::steady_clock::now() - m->received > link.config().status_max_age) {
      return Value::Int16(0);
    }
    const Decoded& d = r.DecodedOf(*m, DecodeStatus);
    if (!d.ok()) {
      RefusedPayload(*shared_, r.topic.topic, RefusalOf(d, *m), "MQTT.ErrorStatus " + station);
    }
    ReadGood(*shared_, r.topic.topic);
    return d.value;
  }
};

struct MqttDataAccess : OrviDataAccess, Subscriptions {
  using Subscriptions::Subscriptions;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  bool connected = false;
  StringMap<Resolved> resolved;  // by name

  void RequireConnected() {
    if (!connected) throw NotConnectedObject();
  }

  /// The topic of `name` and its station's connection, which must be up.
  Resolved& Resolve(const std::string& name) {
    auto it = resolved.find(name);
    if (it == resolved.end()) {
      VariableTopic t = TopicOfVariable(prefix(), name);
      MqttLink* link = &shared_->LinkFor(t.station);
      it = resolved.emplace(name, Resolved(std::move(t), link)).first;
    }
    it->second.link->RequireUp();
    return it->second;
  }

  /// The object holds the filter of `r`'s topic.
  void Hold(Resolved& r) {
    if (r.held) return;
    r.link->WantFilter(subscriber_, r.topic.filter);
    r.held = true;
  }

  Value ReadWithTimeout(const std::string& name, int32_t timeout) override {
    RequireConnected();
    Resolved& r = Resolve(name);
    const VariableTopic& t = r.topic;
    Hold(r);
    const Message* m = r.link->Last(t.topic, t.filter, Wait(timeout));
    if (m == nullptr) NothingThere(*shared_, t.topic, "MQTT.ReadWithTimeout " + name);
    const Decoded& d = r.DecodedOf(*m, DecodeArray);
    if (!d.ok()) {
      RefusedPayload(*shared_, t.topic, RefusalOf(d, *m), "MQTT.ReadWithTimeout " + name);
    }
    ReadGood(*shared_, t.topic);
    return d.value;
  }

  void Connect() override {
    first().AwaitFirstOutcome();
    first().RequireUp();
    connected = true;
  }

  void Subscribe(const std::string& name) override {
    RequireConnected();
    Resolved& r = Resolve(name);
    // Registered first: a retained record may come right behind the subscription.
    r.link->Register(subscriber_, listener, r.topic.topic, name);
    Hold(r);
  }

  // Never fails: withdrawing a subscription needs no broker (a new session starts
  // without it anyway).
  void Unsubscribe(const std::string& name) override {
    auto it = resolved.find(name);
    if (it == resolved.end()) return;  // never used, so never subscribed
    const VariableTopic& t = it->second.topic;
    MqttLink& link = *it->second.link;
    link.Unregister(subscriber_, t.topic, name);
    if (link.HasRegistrations(subscriber_, t.filter)) return;
    link.DropFilter(subscriber_, t.filter);
    for (auto& [other, r] : resolved) {
      if (r.link == &link && r.topic.filter == t.filter) r.held = false;
    }
  }

  void SetValueWithTimeout(const std::string& name, int16_t timeout, const Value& value) override {
    RequireConnected();
    Resolved& r = Resolve(name);
    // A topic the host writes is one it watches: after a reconnection it compares what
    // the broker holds there with what it delivered.
    Hold(r);
    EncodeArray(value, payload);
    r.link->Publish(r.topic.topic, payload, Wait(timeout));
    if (shared_->on_write) shared_->on_write(name, value);
  }

  void SetNotifyHandler(std::function<void(const std::string&)> handler) override {
    listener->handler = std::move(handler);
  }

 private:
  std::string payload;  // of the last write: its room serves the next
};

/// One connection per this many stations when [Mqtt] Connections leaves it to the
/// host: a burst of all their records in step (two each) stays far below mosquitto's
/// default queue of 1,000 messages per client.
constexpr size_t kStationsPerConnection = 100;

}  // namespace

MqttLink& MqttServer::Shared::AddLink() {
  MqttConfig c = config;
  int number = static_cast<int>(links.size()) + 1;
  if (number > 1) c.client_id += "-" + std::to_string(number);
  // The first connection's state is the host's; the others' say whether their own
  // stations' records get through.
  c.host_id = host_id;  // resolved: the writes carry it
  c.state_topic = HostStateTopic(config.topic_prefix, host_id, number);
  c.sync_topic = SyncTopic(config.topic_prefix, host_id, number);
  // A connection lost while others are up: they say so on its state at once, where
  // the broker would publish its will only after one and a half keep-alive times (a
  // cut cable), or not at all (a session taken over).
  auto told = [self = weak_from_this(), number, handler = on_event](const LinkEvent& e) {
    if (e.kind == LinkEvent::Kind::Lost) {
      if (auto shared = self.lock()) shared->SayLost(number);
    }
    if (handler) handler(e);
  };
  links.push_back(std::make_shared<MqttLink>(std::move(c), loop, told, number, health));
  stations.push_back(0);
  if (!stopped) links.back()->Start();
  return *links.back();
}

void MqttServer::Shared::SayLost(int number) {
  if (stopped || number < 1 || static_cast<size_t>(number) > links.size()) return;
  MqttLink& lost = *links[static_cast<size_t>(number) - 1];
  if (lost.up()) return;  // back already
  const std::string state = lost.EndedState();
  if (state.empty()) return;
  for (auto& link : links) {
    if (link.get() == &lost || !link->up() || !link->answering()) continue;
    try {
      link->PublishNoWait(lost.config().state_topic, state, true);
    } catch (const RuntimeError&) {
      continue;
    }
    return;
  }
}

MqttLink& MqttServer::Shared::LinkFor(const std::string& station) {
  auto known = station_link.find(station);
  if (known != station_link.end()) return *links[known->second];
  size_t index =
      static_cast<size_t>(std::min_element(stations.begin(), stations.end()) - stations.begin());
  if (config.connections == 0 && stations[index] >= kStationsPerConnection && !stopped) {
    AddLink();
    index = links.size() - 1;
  }
  station_link.emplace(station, index);
  ++stations[index];
  links[index]->Place(station, StationStateTopic(config.topic_prefix, host_id, station));
  // Only while the broker answers the first: with it down, thousands of stations
  // starting must not wait for every new connection in turn.
  if (links.front()->up()) links[index]->AwaitFirstOutcome();
  return *links[index];
}

MqttServer::MqttServer(MqttConfig config, EventLoop& loop, MqttLink::EventHandler on_event) {
  std::string host_id = HostIdOf(config);
  config.state_topic = HostStateTopic(config.topic_prefix, host_id);
  if (config.client_id.empty()) config.client_id = DefaultClientId();
  shared_ =
      std::make_shared<Shared>(std::move(config), std::move(host_id), loop, std::move(on_event));
  size_t count = std::max(1, shared_->config.connections);
  for (size_t i = 0; i < count; ++i) shared_->AddLink();
}

MqttServer::~MqttServer() {
  shared_->stopped = true;
  for (auto& link : shared_->links) link->Stop();
}

std::unique_ptr<OrviServerInstance> MqttServer::CreateInstance() {
  return std::make_unique<MqttInstance>(shared_);
}

std::unique_ptr<OrviServerRuntime> MqttServer::CreateRuntime() {
  return std::make_unique<MqttRuntime>(shared_);
}

std::unique_ptr<OrviDataAccess> MqttServer::CreateDataAccess() {
  return std::make_unique<MqttDataAccess>(shared_);
}

MqttLink& MqttServer::link() { return *shared_->links.front(); }

MqttLink* MqttServer::HostLink() {
  return shared_->links.empty() ? nullptr : shared_->links.front().get();
}

size_t MqttServer::connections() const { return shared_->links.size(); }

MqttLink* MqttServer::Link(int number) {
  if (number < 1 || static_cast<size_t>(number) > shared_->links.size()) return nullptr;
  return shared_->links[static_cast<size_t>(number) - 1].get();
}

MqttLink& MqttServer::LinkOf(const std::string& station) { return shared_->LinkFor(station); }

const std::string& MqttServer::state_topic() const { return shared_->config.state_topic; }

void MqttServer::ForgetDelivered() {
  for (auto& link : shared_->links) link->ForgetDelivered();
}

void MqttServer::SetOnReadFault(ReadFaultHandler on_fault) {
  shared_->on_read_fault = std::move(on_fault);
}

void MqttServer::SetDuringWaits(std::function<void()> during_waits) {
  shared_->health->during_waits = std::move(during_waits);
}

void MqttServer::SetOnWrite(std::function<void(const std::string&, const Value&)> on_write) {
  shared_->on_write = std::move(on_write);
}

}  // namespace vk::mqtt
