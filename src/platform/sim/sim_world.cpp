#include "platform/sim/sim_world.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime_error.h"

namespace vk::sim {

// `all` wins and leaves `next` untouched. With `next` at 2 and `all` off, two calls trip and the
// third passes.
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
struct Link : std::enable_shared_from_this<Link> {
  std::function<void(const std::string&)> handler;
  std::vector<std::string> subscribed;
  // Names with a notification posted that has not run yet: a write meanwhile posts
  // none, as the handler reads the latest value anyway. Kept as the names' own strings
  // (their variables'), which live as long as the world's state.
  std::vector<const std::string*> pending;
  uint64_t serial = 0;  // the order the objects were made in, for the order of notifications

  bool Subscribed(const std::string& name) const {
    return std::find(subscribed.begin(), subscribed.end(), name) != subscribed.end();
  }
  /// Marks `name` pending; false when it was already.
  bool MarkPending(const std::string& name) {
    if (std::find(pending.begin(), pending.end(), &name) != pending.end()) return false;
    pending.push_back(&name);
    return true;
  }
  void TakePending(const std::string& name) { std::erase(pending, &name); }
};

}  // namespace

struct SimWorld::Variable {
  std::string name;
  bool server = false;
  bool exists = false;
  Value value;
  /// Server side: the data-access objects subscribed to the name, in the order they
  /// were made. An object takes itself out when it unsubscribes or goes.
  std::vector<Link*> subscribers;
  std::vector<std::pair<const void*, std::function<void()>>> watchers;
  PlcHandle handle = kNoPlcHandle;  // its handle on the PLC objects, once one resolved it
};

namespace {

/// Variables by name, in open addressing on the name's hash: a lookup reads one slot
/// and the variable, which holds its name. Thousands of stations make the variables
/// far more than a cache holds, so every memory read a lookup saves counts. A
/// variable keeps its address for the life of the index.
class VariableIndex {
 public:
  SimWorld::Variable* Find(const std::string& name) const {
    if (slots_.empty()) return nullptr;
    const uint64_t hash = Hash(name);
    // The search ends at the first free slot. One is always there, because the table is at most
    // half full.
    for (size_t i = hash & Mask();; i = (i + 1) & Mask()) {
      const Slot& slot = slots_[i];
      if (slot.variable == nullptr) return nullptr;
      // Comparing the stored hash first avoids reading the variable for nearly every slot that
      // belongs to another name.
      if (slot.hash == hash && slot.variable->name == name) return slot.variable;
    }
  }

  // `server` matters only when the variable is made; a variable found keeps the side it has.
  SimWorld::Variable& FindOrAdd(const std::string& name, bool server) {
    if (SimWorld::Variable* found = Find(name)) return *found;
    // Counts the variable about to be added: 64 slots take 32 variables, and the 33rd gives 66 >
    // 64 and doubles the table. The very first one gives 2 > 0 and creates it.
    if ((variables_.size() + 1) * 2 > slots_.size()) Grow();
    auto made = std::make_unique<SimWorld::Variable>();
    made->name = name;
    made->server = server;
    SimWorld::Variable* v = made.get();
    // The vector owns the variables through pointers, so its growth does not move them and the
    // addresses in the slots stay valid.
    variables_.push_back(std::move(made));
    Place(Hash(name), v);
    return *v;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    SimWorld::Variable* variable = nullptr;
  };

  static uint64_t Hash(const std::string& name) { return std::hash<std::string>()(name); }
  size_t Mask() const { return slots_.size() - 1; }

  // Expects a name that is not in the table yet and at least one free slot; otherwise it would
  // enter a duplicate or never end.
  void Place(uint64_t hash, SimWorld::Variable* v) {
    size_t i = hash & Mask();
    while (slots_[i].variable != nullptr) i = (i + 1) & Mask();
    slots_[i] = {hash, v};
  }

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    // Doubling from 64 keeps the size a power of two, which Mask() relies on. A new mask changes
    // the slots, so each entry is placed again from its stored hash.
    slots_.assign(std::max<size_t>(64, old.size() * 2), Slot{});
    for (const Slot& slot : old) {
      if (slot.variable != nullptr) Place(slot.hash, slot.variable);
    }
  }

  std::vector<Slot> slots_;  // a power of two, at most half full
  std::vector<std::unique_ptr<SimWorld::Variable>> variables_;
};

}  // namespace

struct SimWorld::State {
  SimWorld* world = nullptr;  // null once the world is gone
  TaskQueue* queue = nullptr;
  VariableIndex server_vars, plc_vars;
  std::vector<Variable*> by_handle;  // the PLC variables resolved, by their handles
  std::unordered_map<std::string, Value> statuses;
  int live_access = 0;
  uint64_t next_serial = 0;

  // Everything that needs the world's switches comes through here, so a call made after the
  // world's end raises an error.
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

  /// The variable of `name`, made (not existing) on first use.
  static Variable& Resolve(VariableIndex& vars, const std::string& name, bool server) {
    return vars.FindOrAdd(name, server);
  }

  /// The handle of a PLC variable: its number among the variables resolved so far.
  PlcHandle Handle(Variable& v) {
    if (v.handle == kNoPlcHandle) {
      v.handle = static_cast<PlcHandle>(by_handle.size());
      by_handle.push_back(&v);
    }
    return v.handle;
  }

  /// The variable of a handle; null for one that none is of.
  Variable* ByHandle(PlcHandle handle) const {
    if (handle < 0 || static_cast<size_t>(handle) >= by_handle.size()) return nullptr;
    return by_handle[static_cast<size_t>(handle)];
  }

  /// The variable of `name` when it exists, else null.
  static const Variable* Existing(const VariableIndex& vars, const std::string& name) {
    const Variable* v = vars.Find(name);
    return v != nullptr && v->exists ? v : nullptr;
  }

  /// Lets `delay_ms` pass; beyond `timeout_ms` only the time-out passes and the
  /// call fails, naming the call as `what` followed by `name`.
  void Delay(int delay_ms, int timeout_ms, const char* what, const std::string& name) {
    if (delay_ms <= 0) return;
    SimWorld& w = World();
    // A delay equal to the time-out still succeeds. With a time-out of 3000 ms, a delay of 5000
    // lets 3000 pass and then fails, while a delay of 3000 passes in full and succeeds.
    bool too_slow = delay_ms > timeout_ms;
    int passes = too_slow ? std::max(timeout_ms, 0) : delay_ms;
    if (passes > 0) {
      // A `wait` function replaces the real sleep, so time can pass without blocking the thread.
      if (w.wait) {
        w.wait(passes);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(passes));
      }
    }
    if (too_slow) Fail(simerr::kTimeOut, std::string("Time-out: ") + what + name);
  }

  /// The stored value as a read delivers it, with the shape faults applied.
  Value Shaped(const std::string& name, const Value& stored) {
    SimWorld& w = World();
    // The scalar fault comes before the length fault when a name has both. An empty array is
    // delivered as 0.
    if (!w.scalar_instead.empty() && w.scalar_instead.count(name) && stored.IsArray()) {
      return stored.Count() == 0 ? Value::Int16(0) : stored.At(0);
    }
    auto length = w.array_length.empty() ? w.array_length.end() : w.array_length.find(name);
    if (length != w.array_length.end()) {
      std::vector<Value> elements;
      for (int i = 0; i < stored.Count(); ++i) elements.push_back(stored.At(i));
      // Cuts or pads with zeros: three stored elements with a length of 5 gain two zeros, with a
      // length of 2 they lose the last. A negative length counts as 0. The stored value itself
      // stays as it is.
      elements.resize(static_cast<size_t>(std::max(length->second, 0)), Value::Int16(0));
      return Value::Array(std::move(elements));
    }
    return stored;
  }

  void Write(Variable& v, Value value, const Link* writer) {
    v.value = std::move(value);
    v.exists = true;
    if (v.server) {
      for (Link* link : v.subscribers) {
        if (link == writer || !link->MarkPending(v.name)) continue;
        // The variable outlives the task whenever the object does: the object holds the
        // state, and the state the variable.
        queue->Post([weak = link->weak_from_this(), name = &v.name] {
          auto alive = weak.lock();
          if (!alive) return;
          alive->TakePending(*name);
          if (!alive->Subscribed(*name) || !alive->handler) return;
          auto handler = alive->handler;  // the handler may replace itself
          handler(*name);
        });
      }
    }
    for (auto& [owner, changed] : v.watchers) changed();
  }

  void Subscribe(Link& link, const std::string& name) {
    if (link.Subscribed(name)) return;
    link.subscribed.push_back(name);
    // Subscribing to an unknown name makes the variable without a value, so that a later first
    // write finds its subscriber.
    std::vector<Link*>& subscribers = Resolve(server_vars, name, true).subscribers;
    // Keeps the list in the order of the serials, whatever the order of subscribing: with 0 and 2
    // present, 1 goes between them.
    auto at = std::find_if(subscribers.begin(), subscribers.end(),
                           [&](const Link* l) { return l->serial > link.serial; });
    subscribers.insert(at, &link);
  }

  void Unsubscribe(Link& link, const std::string& name) {
    auto it = std::find(link.subscribed.begin(), link.subscribed.end(), name);
    if (it == link.subscribed.end()) return;
    // Done while `name` is still valid. A pending mark stays behind; the task already posted
    // removes it.
    if (Variable* var = server_vars.Find(name)) std::erase(var->subscribers, &link);
    link.subscribed.erase(it);  // `name` may be this very entry
  }
};

namespace {

using State = SimWorld::State;
using Variable = SimWorld::Variable;

struct SimInstance : OrviServerInstance {
  std::shared_ptr<State> state;
  explicit SimInstance(std::shared_ptr<State> s) : state(std::move(s)) {}
};

struct SimRuntime : OrviServerRuntime {
  std::shared_ptr<State> state;
  explicit SimRuntime(std::shared_ptr<State> s) : state(std::move(s)) {}

  // Has nothing to start; it only raises an error when the server is down or the world is gone.
  void Start() override { state->Server(); }

  Value ErrorStatus(const std::string& station, int16_t) override {
    state->Server();
    auto it = state->statuses.find(station);
    // A station without a status set answers 1, which means in order. The time-out is not used.
    return it == state->statuses.end() ? Value::Int16(1) : it->second;
  }
};

struct SimDataAccess : OrviDataAccess {
  std::shared_ptr<State> state;
  // The posted tasks hold this only weakly, so once the object is gone they do nothing. A handler
  // that destroys the object while it runs is covered too, because the task holds the link until
  // it ends.
  std::shared_ptr<Link> link = std::make_shared<Link>();
  bool connected = false;

  explicit SimDataAccess(std::shared_ptr<State> s) : state(std::move(s)) {
    link->serial = state->next_serial++;
    ++state->live_access;
  }
  // The variables hold plain pointers to the link, so each subscription has to be withdrawn before
  // the link is freed. This needs only State and works after the world is gone.
  ~SimDataAccess() override {
    while (!link->subscribed.empty()) state->Unsubscribe(*link, link->subscribed.back());
    --state->live_access;
  }

  // A server that is down is reported before a missing connection. Going down does not reset
  // `connected`, so the object works again when the server is back, without another Connect.
  SimWorld& Connected() {
    SimWorld& w = state->Server();
    if (!connected) Fail(simerr::kNotConnected, "Not connected to the simulated server");
    return w;
  }

  Value ReadWithTimeout(const std::string& name, int32_t timeout) override {
    SimWorld& w = Connected();
    // The time-out arrives in seconds and Delay takes milliseconds. The delay comes before the
    // fault switch, so a call that times out does not use up a counted failure.
    state->Delay(w.server_read_delay_ms, timeout * 1000, "read ", name);
    if (w.server_reads.Trip()) Fail(simerr::kReadFailed, "Server read failed: " + name);
    const Variable* v = State::Existing(state->server_vars, name);
    if (v == nullptr) Fail(simerr::kUnknownVariable, "Unknown server variable: " + name);
    return state->Shaped(name, v->value);
  }

  void Connect() override {
    SimWorld& w = state->Server();
    if (w.connect_fails) Fail(simerr::kConnectFailed, "Connect to the simulated server failed");
    connected = true;
  }

  void Subscribe(const std::string& name) override {
    Connected();
    state->Subscribe(*link, name);
  }

  // Always allowed: withdrawing a subscription never needs the server.
  void Unsubscribe(const std::string& name) override { state->Unsubscribe(*link, name); }

  void SetValueWithTimeout(const std::string& name, int16_t timeout, const Value& value) override {
    SimWorld& w = Connected();
    state->Delay(w.server_write_delay_ms, timeout * 1000, "write ", name);
    if (w.server_writes.Trip()) {
      // Tells the host about the refused value before the error is raised; the variable keeps its
      // old value.
      if (w.on_write_refused) w.on_write_refused("Server", name, value);
      Fail(simerr::kWriteFailed, "Server write failed: " + name);
    }
    Variable& v = State::Resolve(state->server_vars, name, true);
    // Passing the own link keeps this object from being notified of what it wrote itself.
    state->Write(v, value, link.get());
    // Called after the watchers have run, with the value that the variable holds by then.
    if (w.on_server_write) w.on_server_write(name, v.value);
  }

  void SetNotifyHandler(std::function<void(const std::string&)> handler) override {
    link->handler = std::move(handler);
  }
};

struct SimPlc : PlcVariables {
  std::shared_ptr<State> state;
  explicit SimPlc(std::shared_ptr<State> s) : state(std::move(s)) {}

  Value ReadVariable(const std::string& name) override {
    return ReadOf(State::Existing(state->plc_vars, name), name);
  }

  int16_t WriteVariable(const std::string& name, const Value& value) override {
    return WriteOf(nullptr, name, value);
  }

  // A handle is the variable's number among those resolved; the variable exists once
  // it is written, as by name.
  PlcHandle Resolve(const std::string& name) override {
    return state->Handle(State::Resolve(state->plc_vars, name, false));
  }

  Value Read(PlcHandle handle, const std::string& name) override {
    Variable* v = state->ByHandle(handle);
    if (v == nullptr) return ReadVariable(name);
    return ReadOf(v->exists ? v : nullptr, name);
  }

  int16_t Write(PlcHandle handle, const std::string& name, const Value& value) override {
    return WriteOf(state->ByHandle(handle), name, value);
  }

 private:
  /// A read of `v`, null when it does not exist.
  Value ReadOf(const Variable* v, const std::string& name) {
    SimWorld& w = state->World();
    state->Delay(w.plc_read_delay_ms, w.plc_timeout_ms, "PLC read ", name);
    if (w.plc_reads.Trip()) Fail(simerr::kReadFailed, "PLC read failed: " + name);
    if (v == nullptr) Fail(simerr::kUnknownVariable, "Unknown PLC variable: " + name);
    return state->Shaped(name, v->value);
  }

  /// A write of `v`; null: the variable of `name`, made on first write.
  int16_t WriteOf(Variable* v, const std::string& name, const Value& value) {
    SimWorld& w = state->World();
    state->Delay(w.plc_write_delay_ms, w.plc_timeout_ms, "PLC write ", name);
    if (w.plc_writes.Trip()) {
      if (w.on_write_refused) w.on_write_refused("PLC", name, value);
      Fail(simerr::kWriteFailed, "PLC write failed: " + name);
    }
    if (v == nullptr) v = &State::Resolve(state->plc_vars, name, false);
    state->Write(*v, value, nullptr);
    if (w.on_plc_write) w.on_plc_write(name, v->value);
    return 0;
  }
};

}  // namespace

SimWorld::SimWorld(TaskQueue& queue) : state_(std::make_shared<State>()) {
  state_->world = this;
  // Kept as a pointer and used by each write that has a subscriber to notify, so the queue must
  // outlive those writes.
  state_->queue = &queue;
}

// Objects still alive keep the State and find the null pointer at their next call.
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
  // Each of the three creations checks the server first, so a server that is down hides the
  // creation's own fault switch.
  state_->Server();
  if (access_fails) Fail(simerr::kCannotCreate, "Cannot create the data-access object");
  return std::make_unique<SimDataAccess>(state_);
}

std::function<std::unique_ptr<PlcVariables>()> SimWorld::PlcFactory() {
  std::shared_ptr<State> state = state_;
  // Captures the State and not the world, so the factory may be called after the world has gone;
  // the object's reads and writes then raise an error.
  return [state]() -> std::unique_ptr<PlcVariables> { return std::make_unique<SimPlc>(state); };
}

void SimWorld::SetServerValue(const std::string& name, const Value& value) {
  // Skips delays, fault switches and the `on_server_write` hook. With no writer given, all
  // subscribers are notified, as if another party had written.
  state_->Write(State::Resolve(state_->server_vars, name, true), value, nullptr);
}

Value SimWorld::ServerValue(const std::string& name) const {
  const Variable* v = State::Existing(state_->server_vars, name);
  // An unknown name gives an empty Value and no error, unlike a read through the data-access
  // object.
  return v == nullptr ? Value() : v->value;
}

bool SimWorld::HasServerVariable(const std::string& name) const {
  return State::Existing(state_->server_vars, name) != nullptr;
}

void SimWorld::SetPlcValue(const std::string& name, const Value& value) {
  state_->Write(State::Resolve(state_->plc_vars, name, false), value, nullptr);
}

Value SimWorld::PlcValue(const std::string& name) const {
  const Variable* v = State::Existing(state_->plc_vars, name);
  return v == nullptr ? Value() : v->value;
}

bool SimWorld::HasPlcVariable(const std::string& name) const {
  return State::Existing(state_->plc_vars, name) != nullptr;
}

SimWorld::Variable& SimWorld::ServerVariable(const std::string& name) {
  // Makes the variable if needed, but HasServerVariable stays false until a value is set. The
  // reference stays valid as long as the State lives, so a caller can resolve a name once and keep
  // it.
  return State::Resolve(state_->server_vars, name, true);
}

SimWorld::Variable& SimWorld::PlcVariable(const std::string& name) {
  return State::Resolve(state_->plc_vars, name, false);
}

const Value& SimWorld::Get(const Variable& variable) { return variable.value; }

void SimWorld::Set(Variable& variable, Value value) {
  // Has the same effects as SetServerValue or SetPlcValue but saves the lookup by name.
  state_->Write(variable, std::move(value), nullptr);
}

void SimWorld::Watch(Variable& variable, const void* owner, std::function<void()> changed) {
  // Nothing is checked for duplicates: an owner that watches twice is called twice.
  variable.watchers.emplace_back(owner, std::move(changed));
}

void SimWorld::Unwatch(Variable& variable, const void* owner) {
  // Removes all entries of this owner on the variable and leaves those of others; an owner without
  // entries is no error.
  std::erase_if(variable.watchers, [owner](const auto& w) { return w.first == owner; });
}

void SimWorld::SetStationStatus(const std::string& station, const Value& status) {
  // Not a variable, so nobody is notified; the next ErrorStatus call returns it.
  state_->statuses[station] = status;
}

int SimWorld::live_data_access() const { return state_->live_access; }

}  // namespace vk::sim
