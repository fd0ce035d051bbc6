#include "platform/mqtt/mqtt_server.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>
#include <vector>

#include "platform/mqtt/mqtt_errors.h"
#include "platform/mqtt/payload.h"
#include "platform/mqtt/topics.h"

namespace vk::mqtt {

struct MqttServer::Shared {
  Shared(MqttConfig c, TaskQueue& q, MqttLink::EventHandler e)
      : config(std::move(c)), queue(q), on_event(std::move(e)) {}

  const MqttConfig config;  // as given, with the first connection's client id resolved
  TaskQueue& queue;
  const MqttLink::EventHandler on_event;
  /// The connections; the first carries the host's state. Each station stays on the
  /// one it first came to (UI thread only, as the rest below).
  std::vector<std::shared_ptr<MqttLink>> links;
  std::vector<size_t> stations;  // per connection
  std::unordered_map<std::string, size_t> station_link;
  MqttLink::Subscriber next_subscriber = 1;
  bool stopped = false;

  std::function<void(const std::string&, const Value&)> on_write;
  ReadFaultHandler on_read_fault;
  /// The read faults told, by topic: the serial of the refused message, or kNothing
  /// for a topic nothing had arrived on. A good read forgets its topic.
  std::unordered_map<std::string, uint64_t> told;

  /// Opens connection number links.size() + 1.
  MqttLink& AddLink();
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
  if (!shared.told.empty()) shared.told.erase(topic);
}

/// What a read found wrong with a message, taken while the message was held.
struct Refusal {
  std::string fault, excerpt;
  uint64_t serial = 0;
};

Refusal RefusalOf(const Decoded& d, const Message& m) {
  return {d.fault, Excerpt(m.payload), m.serial};
}

[[noreturn]] void BadPayload(Shared& shared, const std::string& topic, const Refusal& r,
                             const std::string& context) {
  ReadFault(shared, topic, r.serial,
            RuntimeError(mqtterr::kBadPayload,
                         "MQTT: the payload on " + topic + " is refused: " + r.fault +
                             " (payload \"" + r.excerpt + "\")",
                         kSource),
            context);
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

/// Nothing has arrived on the topic. A FromPlc topic is one the station declares
/// (docs/mqtt.md): a station that forgot it stays in its transfer fault, and the
/// control's error line names only the variable.
[[noreturn]] void NothingReceived(Shared& shared, const std::string& topic,
                                  const std::string& context) {
  std::string why = EndsWith(topic, "_FromPlc")
                        ? "the broker holds no retained message there: the station must declare "
                          "it (publish an array of zeros of its record's length there, retained, "
                          "QoS 1; see \"The FromPlc arrays\" in mqtt.md)"
                        : "the broker holds no retained message there: the station has not "
                          "published a record there yet";
  ReadFault(
      shared, topic, kNothing,
      RuntimeError(mqtterr::kNoValue, "MQTT: nothing received on " + topic + ": " + why, kSource),
      context);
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

  void Start() override { first().RequireUp(); }

  Value ErrorStatus(const std::string& station, int16_t timeout) override {
    VariableTopic t = TopicOfStatus(prefix(), station);
    MqttLink& link = shared_->LinkFor(t.station);
    link.RequireUp();
    link.WantFilter(subscriber_, t.filter);
    Decoded d;
    Refusal refusal;
    {
      MqttLink::Held m = link.Last(t.topic, t.filter, Wait(timeout));
      // A station that never said anything, or not lately, is not in order.
      if (!m) return Value::Int16(0);
      if (std::chrono::steady_clock::now() - m->received > link.config().status_max_age) {
        return Value::Int16(0);
      }
      d = DecodeNumber(m->payload);
      // Only a whole number is a status: 1.4 or 0.6 converted would round to 1, "in order".
      if (d.ok() && d.value.kind() == Value::Kind::Double &&
          std::floor(d.value.ToDouble()) != d.value.ToDouble()) {
        d.fault = "the payload is a number with a fraction, not a whole number";
      }
      if (!d.ok()) refusal = RefusalOf(d, *m);
    }
    if (!d.ok()) BadPayload(*shared_, t.topic, refusal, "MQTT.ErrorStatus " + station);
    ReadGood(*shared_, t.topic);
    return d.value;
  }
};

struct MqttDataAccess : OrviDataAccess, Subscriptions {
  using Subscriptions::Subscriptions;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  bool connected = false;
  /// The topics of the names used, and their connection: made once per name.
  struct Resolved {
    VariableTopic topic;
    MqttLink* link;
  };
  std::unordered_map<std::string, Resolved> resolved;

  void RequireConnected() {
    if (!connected) {
      throw RuntimeError(mqtterr::kNotConnectedObject, "MQTT: Connect was not called", kSource);
    }
  }

  /// The topic of `name` and its station's connection, which must be up.
  const Resolved& Resolve(const std::string& name) {
    auto it = resolved.find(name);
    if (it == resolved.end()) {
      VariableTopic t = TopicOfVariable(prefix(), name);
      MqttLink* link = &shared_->LinkFor(t.station);
      it = resolved.emplace(name, Resolved{std::move(t), link}).first;
    }
    it->second.link->RequireUp();
    return it->second;
  }

  Value ReadWithTimeout(const std::string& name, int32_t timeout) override {
    RequireConnected();
    const Resolved& r = Resolve(name);
    const VariableTopic& t = r.topic;
    r.link->WantFilter(subscriber_, t.filter);
    bool received = false;
    Decoded d;
    Refusal refusal;
    {
      MqttLink::Held m = r.link->Last(t.topic, t.filter, Wait(timeout));
      received = static_cast<bool>(m);
      if (received) d = DecodeArray(m->payload);
      if (received && !d.ok()) refusal = RefusalOf(d, *m);
    }
    // Told with the link's lock let go: the host's error report may run other work.
    if (!received) NothingReceived(*shared_, t.topic, "MQTT.ReadWithTimeout " + name);
    if (!d.ok()) BadPayload(*shared_, t.topic, refusal, "MQTT.ReadWithTimeout " + name);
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
    const Resolved& r = Resolve(name);
    // Registered first: a retained record may come right behind the subscription.
    r.link->Register(subscriber_, listener, r.topic.topic, name);
    r.link->WantFilter(subscriber_, r.topic.filter);
  }

  // Never fails: withdrawing a subscription needs no broker (a new session starts
  // without it anyway).
  void Unsubscribe(const std::string& name) override {
    auto it = resolved.find(name);
    if (it == resolved.end()) return;  // never used, so never subscribed
    const VariableTopic& t = it->second.topic;
    MqttLink& link = *it->second.link;
    link.Unregister(subscriber_, t.topic, name);
    if (!link.HasRegistrations(subscriber_, t.filter)) link.DropFilter(subscriber_, t.filter);
  }

  void SetValueWithTimeout(const std::string& name, int16_t timeout, const Value& value) override {
    RequireConnected();
    const Resolved& r = Resolve(name);
    std::string payload = EncodeArray(value);
    r.link->Publish(r.topic.topic, payload, Wait(timeout));
    if (shared_->on_write) shared_->on_write(name, value);
  }

  void SetNotifyHandler(std::function<void(const std::string&)> handler) override {
    listener->handler = std::move(handler);
  }
};

/// One connection per this many stations when [Mqtt] Connections leaves it to the
/// host: a burst of all their records in step (two each) stays far below mosquitto's
/// default queue of 1,000 messages per client.
constexpr size_t kStationsPerConnection = 100;

}  // namespace

MqttLink& MqttServer::Shared::AddLink() {
  MqttConfig c = config;
  size_t number = links.size() + 1;
  MqttLink::EventHandler events = on_event;
  if (number > 1) {
    c.client_id += "-" + std::to_string(number);
    c.state_topic.clear();  // the first connection speaks for the host
    if (events) {
      events = [inner = on_event, number](const std::string& line) {
        inner("connection " + std::to_string(number) + ": " + line);
      };
    }
  }
  links.push_back(std::make_shared<MqttLink>(std::move(c), queue, std::move(events)));
  stations.push_back(0);
  if (!stopped) links.back()->Start();
  return *links.back();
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
  // Only while the broker answers the first: with it down, thousands of stations
  // starting must not wait for every new connection in turn.
  if (links.front()->up()) links[index]->AwaitFirstOutcome();
  return *links[index];
}

MqttServer::MqttServer(MqttConfig config, TaskQueue& queue, MqttLink::EventHandler on_event) {
  config.state_topic = HostStateTopic(config.topic_prefix, HostIdOf(config));
  if (config.client_id.empty()) config.client_id = DefaultClientId();
  shared_ = std::make_shared<Shared>(std::move(config), queue, std::move(on_event));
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

MqttLink& MqttServer::LinkOf(const std::string& station) { return shared_->LinkFor(station); }

const std::string& MqttServer::state_topic() const { return shared_->config.state_topic; }

void MqttServer::ForgetDelivered() {
  for (auto& link : shared_->links) link->ForgetDelivered();
}

void MqttServer::SetOnReadFault(ReadFaultHandler on_fault) {
  shared_->on_read_fault = std::move(on_fault);
}

void MqttServer::SetOnWrite(std::function<void(const std::string&, const Value&)> on_write) {
  shared_->on_write = std::move(on_write);
}

}  // namespace vk::mqtt
