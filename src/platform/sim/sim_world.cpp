#include "platform/sim/sim_world.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime_error.h"

namespace vk::sim {

bool FailSwitch::Trip() {
  if (all) return true;
  if (next > 0) {
    --next;
    return true;
  }
  return false;
}

namespace {

[[noreturn]] void Fail(int32_t number, const std::string& description) {
  throw RuntimeError(number, description, kSource);
}

/// What a data-access object shares with the notifications posted for it: a
/// posted task holds it weakly, so it finds out whether the object still exists.
struct Link {
  std::function<void(const std::string&)> handler;
  std::set<std::string> subscribed;
};

}  // namespace

struct SimWorld::State {
  SimWorld* world = nullptr;  // null once the world is gone
  TaskQueue* queue = nullptr;
  std::map<std::string, Value> server_vars, plc_vars;
  std::map<std::string, Value> statuses;
  std::vector<std::weak_ptr<Link>> links;
  int live_access = 0;

  SimWorld& World() {
    if (world == nullptr) Fail(simerr::kServerDown, "The simulated server is gone");
    return *world;
  }

  /// The world, when the server is up.
  SimWorld& Server() {
    SimWorld& w = World();
    if (w.server_down) Fail(simerr::kServerDown, "The simulated server is down");
    return w;
  }

  /// Lets `delay_ms` pass; beyond `timeout_ms` only the time-out passes and the
  /// call fails.
  void Delay(int delay_ms, int timeout_ms, const std::string& what) {
    if (delay_ms <= 0) return;
    SimWorld& w = World();
    bool too_slow = delay_ms > timeout_ms;
    int passes = too_slow ? std::max(timeout_ms, 0) : delay_ms;
    if (passes > 0) {
      if (w.wait) {
        w.wait(passes);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(passes));
      }
    }
    if (too_slow) Fail(simerr::kTimeOut, "Time-out: " + what);
  }

  /// The stored value as a read delivers it, with the shape faults applied.
  Value Shaped(const std::string& name, const Value& stored) {
    SimWorld& w = World();
    if (w.scalar_instead.count(name) && stored.IsArray()) {
      return stored.Count() == 0 ? Value::Int16(0) : stored.At(0);
    }
    auto length = w.array_length.find(name);
    if (length != w.array_length.end()) {
      std::vector<Value> elements;
      for (int i = 0; i < stored.Count(); ++i) elements.push_back(stored.At(i));
      elements.resize(static_cast<size_t>(std::max(length->second, 0)), Value::Int16(0));
      return Value::Array(std::move(elements));
    }
    return stored;
  }

  void WriteServer(const std::string& name, const Value& value, const Link* writer) {
    server_vars[name] = value;
    links.erase(std::remove_if(links.begin(), links.end(),
                               [](const std::weak_ptr<Link>& l) { return l.expired(); }),
                links.end());
    for (const std::weak_ptr<Link>& weak : links) {
      auto link = weak.lock();
      if (!link || link.get() == writer || !link->subscribed.count(name)) continue;
      queue->Post([weak, name] {
        auto alive = weak.lock();
        if (!alive || !alive->subscribed.count(name) || !alive->handler) return;
        auto handler = alive->handler;  // the handler may replace itself
        handler(name);
      });
    }
  }
};

namespace {

using State = SimWorld::State;

struct SimInstance : OrviServerInstance {
  std::shared_ptr<State> state;
  explicit SimInstance(std::shared_ptr<State> s) : state(std::move(s)) {}
};

struct SimRuntime : OrviServerRuntime {
  std::shared_ptr<State> state;
  explicit SimRuntime(std::shared_ptr<State> s) : state(std::move(s)) {}

  void Start() override { state->Server(); }

  Value ErrorStatus(const std::string& station, int16_t) override {
    state->Server();
    auto it = state->statuses.find(station);
    return it == state->statuses.end() ? Value::Int16(1) : it->second;
  }
};

struct SimDataAccess : OrviDataAccess {
  std::shared_ptr<State> state;
  std::shared_ptr<Link> link = std::make_shared<Link>();
  bool connected = false;

  explicit SimDataAccess(std::shared_ptr<State> s) : state(std::move(s)) {
    state->links.push_back(link);
    ++state->live_access;
  }
  ~SimDataAccess() override { --state->live_access; }

  SimWorld& Connected() {
    SimWorld& w = state->Server();
    if (!connected) Fail(simerr::kNotConnected, "Not connected to the simulated server");
    return w;
  }

  Value ReadWithTimeout(const std::string& name, int32_t timeout) override {
    SimWorld& w = Connected();
    state->Delay(w.server_read_delay_ms, timeout * 1000, "read " + name);
    if (w.server_reads.Trip()) Fail(simerr::kReadFailed, "Server read failed: " + name);
    auto it = state->server_vars.find(name);
    if (it == state->server_vars.end()) {
      Fail(simerr::kUnknownVariable, "Unknown server variable: " + name);
    }
    return state->Shaped(name, it->second);
  }

  void Connect() override {
    SimWorld& w = state->Server();
    if (w.connect_fails) Fail(simerr::kConnectFailed, "Connect to the simulated server failed");
    connected = true;
  }

  void Subscribe(const std::string& name) override {
    Connected();
    link->subscribed.insert(name);
  }

  // Always allowed: withdrawing a subscription never needs the server.
  void Unsubscribe(const std::string& name) override { link->subscribed.erase(name); }

  void SetValueWithTimeout(const std::string& name, int16_t timeout, const Value& value) override {
    SimWorld& w = Connected();
    state->Delay(w.server_write_delay_ms, timeout * 1000, "write " + name);
    if (w.server_writes.Trip()) {
      if (w.on_write_refused) w.on_write_refused("Server", name, value);
      Fail(simerr::kWriteFailed, "Server write failed: " + name);
    }
    state->WriteServer(name, value, link.get());
    if (w.on_server_write) w.on_server_write(name, value);
  }

  void SetNotifyHandler(std::function<void(const std::string&)> handler) override {
    link->handler = std::move(handler);
  }
};

struct SimPlc : PlcVariables {
  std::shared_ptr<State> state;
  explicit SimPlc(std::shared_ptr<State> s) : state(std::move(s)) {}

  Value ReadVariable(const std::string& name) override {
    SimWorld& w = state->World();
    state->Delay(w.plc_read_delay_ms, w.plc_timeout_ms, "PLC read " + name);
    if (w.plc_reads.Trip()) Fail(simerr::kReadFailed, "PLC read failed: " + name);
    auto it = state->plc_vars.find(name);
    if (it == state->plc_vars.end())
      Fail(simerr::kUnknownVariable, "Unknown PLC variable: " + name);
    return state->Shaped(name, it->second);
  }

  int16_t WriteVariable(const std::string& name, const Value& value) override {
    SimWorld& w = state->World();
    state->Delay(w.plc_write_delay_ms, w.plc_timeout_ms, "PLC write " + name);
    if (w.plc_writes.Trip()) {
      if (w.on_write_refused) w.on_write_refused("PLC", name, value);
      Fail(simerr::kWriteFailed, "PLC write failed: " + name);
    }
    state->plc_vars[name] = value;
    if (w.on_plc_write) w.on_plc_write(name, value);
    return 0;
  }
};

}  // namespace

SimWorld::SimWorld(TaskQueue& queue) : state_(std::make_shared<State>()) {
  state_->world = this;
  state_->queue = &queue;
}

SimWorld::~SimWorld() { state_->world = nullptr; }

std::unique_ptr<OrviServerInstance> SimWorld::CreateInstance() {
  state_->Server();
  if (instance_fails) Fail(simerr::kCannotCreate, "Cannot create the server instance");
  return std::make_unique<SimInstance>(state_);
}

std::unique_ptr<OrviServerRuntime> SimWorld::CreateRuntime() {
  state_->Server();
  if (runtime_fails) Fail(simerr::kCannotCreate, "Cannot create the server runtime");
  return std::make_unique<SimRuntime>(state_);
}

std::unique_ptr<OrviDataAccess> SimWorld::CreateDataAccess() {
  state_->Server();
  if (access_fails) Fail(simerr::kCannotCreate, "Cannot create the data-access object");
  return std::make_unique<SimDataAccess>(state_);
}

std::function<std::unique_ptr<PlcVariables>()> SimWorld::PlcFactory() {
  std::shared_ptr<State> state = state_;
  return [state]() -> std::unique_ptr<PlcVariables> { return std::make_unique<SimPlc>(state); };
}

void SimWorld::SetServerValue(const std::string& name, const Value& value) {
  state_->WriteServer(name, value, nullptr);
}

Value SimWorld::ServerValue(const std::string& name) const {
  auto it = state_->server_vars.find(name);
  return it == state_->server_vars.end() ? Value() : it->second;
}

bool SimWorld::HasServerVariable(const std::string& name) const {
  return state_->server_vars.count(name) != 0;
}

void SimWorld::SetPlcValue(const std::string& name, const Value& value) {
  state_->plc_vars[name] = value;
}

Value SimWorld::PlcValue(const std::string& name) const {
  auto it = state_->plc_vars.find(name);
  return it == state_->plc_vars.end() ? Value() : it->second;
}

bool SimWorld::HasPlcVariable(const std::string& name) const {
  return state_->plc_vars.count(name) != 0;
}

void SimWorld::SetStationStatus(const std::string& station, const Value& status) {
  state_->statuses[station] = status;
}

int SimWorld::live_data_access() const { return state_->live_access; }

}  // namespace vk::sim
