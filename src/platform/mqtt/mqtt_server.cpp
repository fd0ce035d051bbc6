#include "platform/mqtt/mqtt_server.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/mqtt/mqtt_errors.h"
#include "platform/mqtt/payload.h"
#include "platform/mqtt/topics.h"

namespace vk::mqtt {

struct MqttServer::Shared {
  std::shared_ptr<MqttLink> link;
  std::function<void(const std::string&, const Value&)> on_write;
};

namespace {

using Shared = MqttServer::Shared;

/// A call's time-out in seconds as a wait; a negative one waits not at all.
std::chrono::milliseconds Wait(int32_t seconds) {
  return std::chrono::seconds(std::clamp<int32_t>(seconds, 0, 24 * 3600));
}

[[noreturn]] void BadPayload(const std::string& topic, const Decoded& d, const Message& m) {
  throw RuntimeError(mqtterr::kBadPayload,
                     "MQTT: the payload on " + topic + " is refused: " + d.fault + " (payload \"" +
                         Excerpt(m.payload) + "\")",
                     kSource);
}

/// A server object that holds subscriptions: it lets go of all of them when it goes.
class Holding {
 public:
  explicit Holding(std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)), holder_(shared_->link->NewHolder()) {}
  ~Holding() { shared_->link->DropHolder(holder_); }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;

 protected:
  MqttLink& link() { return *shared_->link; }
  const std::string& prefix() { return shared_->link->config().topic_prefix; }
  std::shared_ptr<Shared> shared_;
  MqttLink::Holder holder_;
};

struct MqttInstance : OrviServerInstance {
  std::shared_ptr<Shared> shared;
  explicit MqttInstance(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
};

struct MqttRuntime : OrviServerRuntime, Holding {
  using Holding::Holding;

  void Start() override { link().RequireUp(); }

  Value ErrorStatus(const std::string& station, int16_t timeout) override {
    link().RequireUp();
    VariableTopic t = TopicOfStatus(prefix(), station);
    link().Hold(holder_, t.filter);
    std::optional<Message> m = link().Last(t.topic, t.filter, Wait(timeout));
    // A station that never said anything, or not lately, is not in order.
    if (!m) return Value::Int16(0);
    if (std::chrono::steady_clock::now() - m->received > link().config().status_max_age) {
      return Value::Int16(0);
    }
    Decoded d = DecodeNumber(m->payload);
    // Only a whole number is a status: 1.4 or 0.6 converted would round to 1, "in order".
    if (d.ok() && d.value.kind() == Value::Kind::Double &&
        std::floor(d.value.ToDouble()) != d.value.ToDouble()) {
      d.fault = "the payload is a number with a fraction, not a whole number";
    }
    if (!d.ok()) BadPayload(t.topic, d, *m);
    return d.value;
  }
};

struct MqttDataAccess : OrviDataAccess, Holding {
  using Holding::Holding;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  bool connected = false;

  void RequireConnected() {
    if (!connected) {
      throw RuntimeError(mqtterr::kNotConnectedObject, "MQTT: Connect was not called", kSource);
    }
    link().RequireUp();
  }

  Value ReadWithTimeout(const std::string& name, int32_t timeout) override {
    RequireConnected();
    VariableTopic t = TopicOfVariable(prefix(), name);
    link().Hold(holder_, t.filter);
    std::optional<Message> m = link().Last(t.topic, t.filter, Wait(timeout));
    if (!m) {
      throw RuntimeError(mqtterr::kNoValue, "MQTT: nothing received on " + t.topic, kSource);
    }
    Decoded d = DecodeArray(m->payload);
    if (!d.ok()) BadPayload(t.topic, d, *m);
    return d.value;
  }

  void Connect() override {
    link().AwaitFirstOutcome();
    link().RequireUp();
    connected = true;
  }

  void Subscribe(const std::string& name) override {
    RequireConnected();
    VariableTopic t = TopicOfVariable(prefix(), name);
    // Registered first: a retained record may come right behind the subscription.
    link().Register(holder_, listener, t.topic, name);
    link().Hold(holder_, t.filter);
  }

  // Never fails: withdrawing a subscription needs no broker (a new session starts
  // without it anyway).
  void Unsubscribe(const std::string& name) override {
    VariableTopic t;
    try {
      t = TopicOfVariable(prefix(), name);
    } catch (const RuntimeError&) {
      return;  // no such subscription can exist
    }
    link().Unregister(holder_, t.topic, name);
    if (!link().HasRegistrations(holder_, t.filter)) link().DropHold(holder_, t.filter);
  }

  void SetValueWithTimeout(const std::string& name, int16_t timeout, const Value& value) override {
    RequireConnected();
    VariableTopic t = TopicOfVariable(prefix(), name);
    std::string payload = EncodeArray(value);
    link().Publish(t.topic, payload, Wait(timeout));
    if (shared_->on_write) shared_->on_write(name, value);
  }

  void SetNotifyHandler(std::function<void(const std::string&)> handler) override {
    listener->handler = std::move(handler);
  }
};

}  // namespace

MqttServer::MqttServer(MqttConfig config, TaskQueue& queue, MqttLink::EventHandler on_event)
    : shared_(std::make_shared<Shared>()) {
  shared_->link = std::make_shared<MqttLink>(std::move(config), queue, std::move(on_event));
  shared_->link->Start();
}

MqttServer::~MqttServer() { shared_->link->Stop(); }

std::unique_ptr<OrviServerInstance> MqttServer::CreateInstance() {
  return std::make_unique<MqttInstance>(shared_);
}

std::unique_ptr<OrviServerRuntime> MqttServer::CreateRuntime() {
  return std::make_unique<MqttRuntime>(shared_);
}

std::unique_ptr<OrviDataAccess> MqttServer::CreateDataAccess() {
  return std::make_unique<MqttDataAccess>(shared_);
}

MqttLink& MqttServer::link() { return *shared_->link; }

void MqttServer::SetOnWrite(std::function<void(const std::string&, const Value&)> on_write) {
  shared_->on_write = std::move(on_write);
}

}  // namespace vk::mqtt
