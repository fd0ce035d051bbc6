/*
 * Composes the backends, a host pair, the alarm list and the plant publisher into one running
 * host, and keeps their order when the backends change. SelectBackends takes the publisher and the
 * pair down, installs the new backends, builds the pair on them, tells the alarm keeper which
 * links to watch and starts the publisher again. In Env() the layers stand as backend, then call
 * watching, then the pair's write gate. The alarm list and the callbacks work with plain pointers
 * into this object, so teardown unhooks them before their targets go.
 */
#include "runtime/qt/exchange_runtime.h"

#include <algorithm>
#include <chrono>

#include "control/stamp.h"
#include "platform/environment.h"
#include "platform/mqtt/mqtt_errors.h"
#include "platform/mqtt/mqtt_server.h"
#include "platform/opcua/errors.h"
#include "platform/runtime_error.h"
#include "runtime/pair/pair_words.h"
#include "runtime/qt/write_trace.h"

namespace vk::runtime {

// The callback uses closing_ and keeper_, both declared before backends_: they exist before it can
// first be called and still exist while backends_ is destroyed.
ExchangeRuntime::ExchangeRuntime(const std::string& settings_file)
    : settings_(settings_file), backends_([this](const mqtt::LinkEvent& event) {
        // The connections' events also raise and clear their alarm, while this runtime lives.
        if (!closing_) keeper_.BrokerEvent(event);
      }) {
  KeepNumbersInC();
  // A program on the runtime reports as the hosts do from the start: alarms, and lines
  // on standard error with the repeats of a cause condensed.
  routing_.ReportToEvents();
  started_ = Now();
  started_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // The watches get steady-clock seconds, so a change of the system time neither stretches nor
  // cuts how long a record seems to have waited.
  QObject::connect(&quiet_timer_, &QTimer::timeout, [this] {
    alarms_.ClearQuiet();
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    watches_.CheckWaiting(std::chrono::duration<double>(now).count());
  });
  quiet_timer_.start(1000);
  QObject::connect(&plant_timer_, &QTimer::timeout, [this] {
    if (plant_) plant_->Check();
  });
}

// closing_ goes first, to silence the broker and pair callbacks. Then the publisher and the pair
// end while the backends they use still exist, and only after that is Env() cleared.
ExchangeRuntime::~ExchangeRuntime() {
  closing_ = true;
  StopPlant();
  EndPair();
  routing_.TakeBack();
  alarms_.RemoveListener(&journal_);
  quiet_timer_.stop();
  Environment& env = Env();
  ReleasePlcForThisThread();
  env.plc_factory = nullptr;
  // Only a server of this runtime is taken out: the bare backend, which EndPair puts back when the
  // pair's gate was installed, or the call-watching wrapper. Another server stays.
  if (backends_.Owns(env.server) || calls_.Owns(env.server)) env.server = nullptr;
}

bool ExchangeRuntime::SelectBackends(const std::string& server, const std::string& plc,
                                     std::string& error) {
  // The publisher reaches the broker it was made for: it goes before the broker may,
  // and so does the pair.
  StopPlant();
  EndPair();
  if (!backends_.Select(server, plc, error)) {
    StartPlant();  // on what is still installed
    return false;
  }
  if (!SetUpPair(error)) {
    StartPlant();
    return false;
  }
  simulation_.SetSides(backends_.server_backend() == "sim", backends_.plc_backend() == "sim");
  // The links the connection alarms are of.
  keeper_.ForgetLinks();
  if (modbus::ModbusLink* link = backends_.modbus()) {
    const modbus::ModbusConfig& c = link->config();
    // The keeper's function holds a weak_ptr, so it does not prolong the connection; once the link
    // is gone, the request count reads 0.
    std::weak_ptr<modbus::ModbusLink> shared = backends_.modbus_link();
    keeper_.SetPlcLink(c.host + ":" + std::to_string(c.port), [shared]() -> int64_t {
      auto l = shared.lock();
      return l ? l->stats().requests : 0;
    });
    link->on_heartbeat = [this](const std::string& variable, bool rival, const std::string& what) {
      keeper_.HeartbeatRival(variable, rival, what);
    };
  }
  if (opcua::OpcUaLink* link = backends_.opcua()) {
    std::weak_ptr<opcua::OpcUaLink> shared = backends_.opcua_link();
    keeper_.SetPlcLink(
        link->config().endpoint,
        [shared]() -> int64_t {
          auto l = shared.lock();
          return l ? l->stats().requests : 0;
        },
        opcua::kSource);
  }
  if (mqtt::MqttServer* broker = backends_.mqtt()) {
    const mqtt::MqttConfig& c = broker->link().config();
    keeper_.SetBrokerLink(c.host + ":" + std::to_string(c.port));
  }
  // WrapBackends also puts the pair's gate in front, so the second branch is for a pair whose
  // calls are not watched.
  if (calls_.watching()) {
    WrapBackends();
  } else if (pair_) {
    pair_->Wrap();
  }
  StartPlant();
  return true;
}

bool ExchangeRuntime::SetUpPair(std::string& error) {
  pair::PairSettings settings;
  if (!pair::LoadPairSettings(Env().module->SettingsFile(), settings, error)) return false;
  if (settings.pair_id.empty()) return true;  // no pair: nothing changes
  PairHost::Parts parts;
  // Reads the list when called, so stations watched after the pair was made are included.
  parts.stamps = [this] { return stamps_; };
  parts.beat = [this] { backends_.BeatNow(); };
  parts.changed = [this](const pair::PairStatus& status) {
    // A change of role is worth a line in the alarm list, beside the alarms it explains.
    if (closing_ || status.role.why == pair::Why::Starting) return;
    keeper_.Message("", pair::PairLine(status, languages_), "pair " + status.pair_id);
  };
  parts.languages = &languages_;
  const modbus::ModbusLink* modbus = backends_.modbus();
  const opcua::OpcUaLink* opcua = backends_.opcua();
  pair_ = PairHost::Make(settings, Env().module->SettingsFile(), backends_.mqtt(),
                         modbus ? &modbus->config() : nullptr, opcua ? &opcua->config() : nullptr,
                         std::move(parts), error);
  if (!pair_) return false;
  // Asked at each heartbeat, so a change of role counts from the next one. Without a pair the
  // answer is no, which is why EndPair removes this gate before it resets pair_.
  backends_.GateBeats([this] { return pair_ && pair_->MayBeat(); });
  return true;
}

void ExchangeRuntime::EndPair() {
  if (!pair_) return;
  backends_.GateBeats(nullptr);
  Environment& env = Env();
  // What the gate stood in front of goes back; a watching wrapper is made again by the
  // next WrapBackends.
  if (pair_->Owns(env.server)) env.server = &backends_.server();
  env.plc_factory = backends_.plc_factory();
  ReleasePlcForThisThread();
  pair_.reset();
}

// stamps_ holds each control once, by address, in the order first watched; a repeated call still
// goes on to watches_.
StationAlarm& ExchangeRuntime::Watch(const stations::StationOption& station, Stamp& stamp) {
  if (std::find(stamps_.begin(), stamps_.end(), &stamp) == stamps_.end()) {
    stamps_.push_back(&stamp);
  }
  return watches_.Watch(station, stamp);
}

void ExchangeRuntime::Unwatch(const Stamp& stamp) {
  stamps_.erase(std::remove(stamps_.begin(), stamps_.end(), &stamp), stamps_.end());
  watches_.Unwatch(stamp);
}

void ExchangeRuntime::UnwatchAll() {
  stamps_.clear();
  watches_.UnwatchAll();
}

// The listener is removed before the reset, because the alarm list was given a plain pointer to
// the publisher.
void ExchangeRuntime::StopPlant() {
  plant_timer_.stop();
  if (plant_) alarms_.RemoveListener(plant_.get());
  plant_.reset();
}

void ExchangeRuntime::StartPlant() {
  mqtt::MqttServer* broker = backends_.mqtt();
  if (broker == nullptr) return;
  // "PREFIX/host/HOST_ID/STATE" less its last level: the host's own topics.
  std::string base = broker->state_topic();
  // For "P/host/H1/STATE" the base becomes "P/host/H1/", slash kept. The host id drops that slash
  // and then all up to the last one left, which gives "H1".
  base.erase(base.rfind('/') + 1);
  HostFacts host;
  host.host_id = base.substr(0, base.size() - 1);
  host.host_id.erase(0, host.host_id.rfind('/') + 1);
  host.version = VARKELON_VERSION;
  host.started = started_;
  host.started_ms = started_ms_;
  if (pair_) {
    host.role = [this]() -> std::string {
      if (!pair_) return "";
      // A claim is a moment of standby: the summary says what writes.
      return pair_->status().role.role == pair::Role::Active ? "active" : "standby";
    };
  }
  PlantPublisher::Link link;
  // `broker` is a plain pointer, so StopPlant must run before the backends change. The host link
  // is looked up for each message, and a missing one throws instead of losing the message
  // unnoticed.
  link.publish = [broker](const std::string& topic, const std::string& payload, bool retain) {
    mqtt::MqttLink* l = broker->HostLink();
    if (l == nullptr)
      throw RuntimeError(mqtt::mqtterr::kNotConnected, "no broker connection", "MQTT");
    l->PublishNoWait(topic, payload, retain);
  };
  link.up = [broker] {
    mqtt::MqttLink* l = broker->HostLink();
    return l != nullptr && l->up();
  };
  // Collected anew on each call, so the summary follows stations that are watched or unwatched
  // later.
  auto stations = [this] {
    std::vector<SummaryStation> out;
    for (const auto& w : watches_.all()) {
      const Stamp& s = w->stamp();
      out.push_back({w->station(), s.InterfaceState.StationName, s.CurrentValues.StatusCode});
    }
    return out;
  };
  plant_ = std::make_unique<PlantPublisher>(base, std::move(host), std::move(link), alarms_,
                                            languages_, std::move(stations));
  alarms_.AddListener(plant_.get());
  plant_timer_.start(static_cast<int>(kPlantCheck.count()));
}

void ExchangeRuntime::WatchCalls() {
  if (!calls_.watching()) WrapBackends();
}

void ExchangeRuntime::ObserveWrites(WriteObserver& observer) {
  calls_.Observe(observer);
  WatchCalls();
}

// Starts from the bare backends, not from what Env() holds, so wrapping again does not stack one
// watching layer on another.
void ExchangeRuntime::WrapBackends() {
  calls_.Wrap(backends_.server(), backends_.plc_factory());
  if (pair_) pair_->Wrap();
}

std::string ExchangeRuntime::LoadLanguages() {
  return LoadHostLanguages(languages_, language_warnings_);
}

uint64_t ExchangeRuntime::AddHostEvent(const std::string& station, const std::string& description,
                                       const std::string& context, const std::string& response) {
  return keeper_.Message(station, description, context, response);
}

bool ExchangeRuntime::OpenEventJournal(const std::string& path, std::string& error) {
  if (!journal_.Open(path, error)) return false;
  // The alarms so far are written before the journal starts listening, so they come first in the
  // file. Removing before adding keeps a second call from registering the journal twice.
  journal_.WriteExisting(alarms_);
  alarms_.RemoveListener(&journal_);
  alarms_.AddListener(&journal_);
  return true;
}

bool ExchangeRuntime::Acknowledge(uint64_t id) { return alarms_.Acknowledge(id, LocalOperator()); }

size_t ExchangeRuntime::AcknowledgeAll() { return alarms_.AcknowledgeAll(LocalOperator()); }

void ExchangeRuntime::TraceWrites() {
  // The qualifier is needed: the member's name hides the free function of the same name. Backends
  // that are not chosen are passed as null.
  runtime::TraceWrites(backends_.world(), backends_.mqtt(), backends_.modbus(), backends_.opcua());
}

}  // namespace vk::runtime
