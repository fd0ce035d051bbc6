#include "runtime/qt/exchange_runtime.h"

#include "program/qt/program_run.h"
#include "runtime/modbus/modbus_settings.h"
#include "runtime/state_words.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "control/stamp.h"
#include "platform/environment.h"
#include "platform/language/language_setting.h"
#include "platform/mqtt/mqtt_server.h"
#include "platform/posix_file.h"
#include "runtime/mqtt/mqtt_settings.h"
#include "support/error_report.h"
#include "support/settings.h"

namespace vk::runtime {

using program::PrintOutputLine;
using stations::StationLabel;
using stations::StationOption;

namespace {

/// The installed module information with another settings file.
class SettingsFileOverride : public ModuleInfo {
 public:
  SettingsFileOverride(ModuleInfo& base, std::string file) : base_(base), file_(std::move(file)) {}
  std::string LibraryFolder() override { return base_.LibraryFolder(); }
  std::string LibraryBaseName() override { return base_.LibraryBaseName(); }
  std::string SettingsFile() override { return file_; }

 private:
  ModuleInfo& base_;
  std::string file_;
};

}  // namespace

ExchangeRuntime::ExchangeRuntime(const std::string& settings_file) {
  // Qt set every category from the environment; the numbers must not follow it.
  std::setlocale(LC_NUMERIC, "C");
  Environment& env = Env();
  previous_module_ = env.module;
  if (!settings_file.empty()) {
    settings_override_ = std::make_unique<SettingsFileOverride>(*env.module, settings_file);
    env.module = settings_override_.get();
  }
  // A PLC object of an earlier backend must not survive into this one.
  ReleasePlcForThisThread();
  env.server = &world_;
  plc_factory_ = world_.PlcFactory();
  env.plc_factory = plc_factory_;
  QObject::connect(&process_timer_, &QTimer::timeout,
                   [this] { process_.Advance(process_timer_.interval() / 1000.0); });
  QObject::connect(&heartbeat_timer_, &QTimer::timeout, [this] {
    if (modbus_) modbus_->Beat();
  });
  QObject::connect(&quiet_timer_, &QTimer::timeout, [this] { alarms_.ClearQuiet(); });
  quiet_timer_.start(1000);
}

namespace {

/// The backend named on the command line, else in [Backends] of the settings file,
/// else "sim"; lower case, so "MQTT" in a hand-edited file reads as well.
std::string BackendName(const std::string& given, const char* key) {
  std::string name = given;
  if (name.empty()) name = LoadIniString("Backends", key, Env().module->SettingsFile(), false);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.empty() ? "sim" : name;
}

}  // namespace

bool ExchangeRuntime::SelectBackends(const std::string& server, const std::string& plc,
                                     std::string& error) {
  backend_warnings_.clear();
  std::string server_name = BackendName(server, "Server");
  std::string plc_name = BackendName(plc, "Plc");
  if (!InstallServer(server_name, error) || !InstallPlc(plc_name, error)) return false;
  server_backend_ = server_name;
  plc_backend_ = plc_name;
  process_.stations_run = server_name == "sim";
  process_.plc_program_runs = plc_name == "sim";
  // The links the connection alarms are of.
  keeper_.ForgetLinks();
  if (modbus_) {
    const modbus::ModbusConfig& c = modbus_->config();
    std::weak_ptr<modbus::ModbusLink> link = modbus_;
    keeper_.SetPlcLink(c.host + ":" + std::to_string(c.port), [link]() -> int64_t {
      auto l = link.lock();
      return l ? l->stats().requests : 0;
    });
  }
  if (mqtt_) {
    const mqtt::MqttConfig& c = mqtt_->link().config();
    keeper_.SetBrokerLink(c.host + ":" + std::to_string(c.port));
  }
  if (watching_calls_) WrapBackends();
  return true;
}

bool ExchangeRuntime::InstallServer(const std::string& name, std::string& error) {
  if (name == "sim") {
    Env().server = &world_;
    mqtt_.reset();
    return true;
  }
  if (name == "mqtt") {
    mqtt::MqttConfig config;
    if (!LoadMqttSettings(Env().module->SettingsFile(), config, error)) return false;
    if (std::string warning = PasswordFileWarning(config); !warning.empty()) {
      backend_warnings_.push_back(std::move(warning));
    }
    Env().server = &world_;
    mqtt_.reset();  // one broker connection per process
    // The connection's events also raise and clear its alarm, while this runtime lives.
    std::weak_ptr<int> alive = alive_;
    mqtt_ =
        std::make_unique<mqtt::MqttServer>(config, queue_, [this, alive](const std::string& line) {
          std::fprintf(stderr, "MQTT: %s\n", line.c_str());
          if (!alive.expired()) keeper_.BrokerEvent(line);
        });
    // A refused payload or an undeclared topic: the cause beside the transfer fault
    // that the station's error line shows.
    mqtt_->SetOnReadFault([](const RuntimeError& e, const std::string& context) {
      ErrMessage(e.number(), e.description(), e.source(), context);
    });
    Env().server = mqtt_.get();
    return true;
  }
  error = "unknown server backend '" + name + "' in [Backends] Server (sim or mqtt)";
  return false;
}

bool ExchangeRuntime::InstallPlc(const std::string& name, std::string& error) {
  if (name == "sim") {
    if (modbus_) {
      heartbeat_timer_.stop();
      ReleasePlcForThisThread();
      plc_factory_ = world_.PlcFactory();
      Env().plc_factory = plc_factory_;
      modbus_.reset();
    }
    return true;
  }
  if (name == "modbus") {
    modbus::ModbusConfig config;
    if (!ReadModbusSettings(Env().module->SettingsFile(), config, error)) return false;
    ReleasePlcForThisThread();
    modbus_ = std::make_shared<modbus::ModbusLink>(std::move(config));
    plc_factory_ = modbus::PlcFactory(modbus_);
    Env().plc_factory = plc_factory_;
    // The heartbeat comes from the event loop, between the stations' ticks: a tick
    // that waits for a slow PLC delays it by that tick at most, a frozen host stops it.
    heartbeat_timer_.stop();
    if (!modbus_->config().heartbeat.empty()) heartbeat_timer_.start(kHeartbeatMs);
    return true;
  }
  error = "unknown PLC backend '" + name + "' in [Backends] Plc (sim or modbus)";
  return false;
}

void ExchangeRuntime::WatchCalls() {
  if (watching_calls_) return;
  watching_calls_ = true;
  WrapBackends();
}

void ExchangeRuntime::ObserveWrites(WriteObserver& observer) {
  call_watch_.writes = &observer;
  WatchCalls();
}

void ExchangeRuntime::WrapBackends() {
  Environment& env = Env();
  // What SelectBackends installed, never a wrapper of our own a second time.
  OrviServerFactory* server = mqtt_ ? static_cast<OrviServerFactory*>(mqtt_.get()) : &world_;
  auto counting = std::make_unique<CountingServerFactory>(*server, call_watch_, &call_watch_);
  env.server = counting.get();
  counting_server_ = std::move(counting);
  env.plc_factory = CountingPlcFactory(plc_factory_, call_watch_, &call_watch_);
  keeper_.SetCallsWatched(true);
  ReleasePlcForThisThread();  // one made before would not be watched
}

ExchangeRuntime::~ExchangeRuntime() {
  process_timer_.stop();
  heartbeat_timer_.stop();
  Environment& env = Env();
  if (reports_to_events_) {
    // The sink refers to this runtime's alarm keeper.
    Report().ReportObject.reset();
    env.error_sink_factory = previous_sink_factory_;
  }
  alarms_.RemoveListener(&journal_);
  quiet_timer_.stop();
  if (tells_file_faults_) env.file_fault = nullptr;  // it refers to this runtime
  ReleasePlcForThisThread();
  env.plc_factory = nullptr;
  if (env.server == &world_ || env.server == counting_server_.get() ||
      (mqtt_ && env.server == mqtt_.get())) {
    env.server = nullptr;
  }
  mqtt_.reset();
  env.module = previous_module_;
}

std::string ExchangeRuntime::LanguageFolder() {
  return (std::filesystem::path(Env().module->LibraryFolder()) / "lang").string();
}

std::string ExchangeRuntime::LoadLanguages() {
  std::string error;
  language_warnings_.clear();
  if (!languages_.LoadFolder(LanguageFolder(), error, &language_warnings_)) return error;
  ChooseStartingLanguage(languages_, Env().module->SettingsFile());
  return "";
}

void ExchangeRuntime::TellFileFaults(const std::string& program) {
  tells_file_faults_ = true;
  Env().file_fault = [this, program](const FileFault& fault) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), fault.Text().c_str());
    std::string station;
    for (const auto& watch : watches_) {
      if (watch->stamp().InterfaceState.LogfileName == fault.file) station = watch->station();
    }
    const char* key =
        fault.action == FileFault::Action::AppendLog    ? "@Varkelon.Message.LogLinesLost"
        : fault.action == FileFault::Action::ShortenLog ? "@Varkelon.Message.LogNotShortened"
                                                        : "@Varkelon.Message.SettingsNotWritten";
    FileFaultAlarm(fault, station,
                   fault.error == 0
                       ? ""
                       : Words(languages_, key,
                               {{"path", fault.file}, {"detail", FileErrorText(fault.error)}}),
                   fault.file);
  };
}

void ExchangeRuntime::FileFaultAlarm(const FileFault& fault, const std::string& station,
                                     const std::string& description, const std::string& context) {
  // One alarm per action, file and error; another error of the same file and action
  // ends the one before, as the file working again does.
  const std::string file =
      "file " + std::to_string(static_cast<int>(fault.action)) + " " + fault.file + "\n";
  const std::string cause = file + std::to_string(fault.error);
  for (const Alarm* a : alarms_.Current()) {
    if (a->kind == AlarmKind::Program && a->active && a->cause.rfind(file, 0) == 0 &&
        a->cause != cause) {
      keeper_.EndCondition(a->station, a->cause);
    }
  }
  if (fault.error != 0) keeper_.Condition(station, cause, description, context);
}

uint64_t ExchangeRuntime::AddHostEvent(const std::string& station, const std::string& description,
                                       const std::string& context) {
  return keeper_.Message(station, description, context);
}

void ExchangeRuntime::ReportToEvents(std::function<std::unique_ptr<ErrorSink>()> inner) {
  Environment& env = Env();
  if (!reports_to_events_) previous_sink_factory_ = env.error_sink_factory;
  reports_to_events_ = true;
  env.error_sink_factory = [this, inner = std::move(inner)]() -> std::unique_ptr<ErrorSink> {
    return std::make_unique<AlarmErrorSink>(
        keeper_, [this](const Stamp* stamp) { return StationOf(stamp); },
        inner ? inner() : MakeStderrErrorSink());
  };
}

bool ExchangeRuntime::OpenEventJournal(const std::string& path, std::string& error) {
  if (!journal_.Open(path, error)) return false;
  journal_.WriteExisting(alarms_);
  alarms_.RemoveListener(&journal_);
  alarms_.AddListener(&journal_);
  return true;
}

bool ExchangeRuntime::Acknowledge(uint64_t id) { return alarms_.Acknowledge(id, LocalOperator()); }

size_t ExchangeRuntime::AcknowledgeAll() { return alarms_.AcknowledgeAll(LocalOperator()); }

StationAlarm& ExchangeRuntime::Watch(const StationOption& station, const Stamp& stamp) {
  watches_.push_back(
      std::make_unique<StationAlarm>(alarms_, languages_, StationLabel(station), stamp));
  return *watches_.back();
}

void ExchangeRuntime::Unwatch(const Stamp& stamp) {
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                [&](const auto& w) { return &w->stamp() == &stamp; }),
                 watches_.end());
}

void ExchangeRuntime::UnwatchAll() { watches_.clear(); }

std::string ExchangeRuntime::StationOf(const Stamp* stamp) const {
  for (const auto& w : watches_) {
    if (&w->stamp() == stamp) return w->station();
  }
  return "";
}

void ExchangeRuntime::AddStation(const StationOption& station) {
  process_.AddStation(station.designation, station.number);
}

namespace {

void PrintWrite(const char* what, const std::string& name, const Value& value) {
  PrintOutputLine(std::string(what) + " write " + name + " = " + value.Describe());
}

}  // namespace

void ExchangeRuntime::TraceWrites() {
  world_.on_plc_write = [](const std::string& name, const Value& value) {
    PrintWrite("PLC", name, value);
  };
  world_.on_server_write = [](const std::string& name, const Value& value) {
    PrintWrite("Server", name, value);
  };
  if (mqtt_) {
    mqtt_->SetOnWrite(
        [](const std::string& name, const Value& value) { PrintWrite("Server", name, value); });
  }
  if (modbus_) {
    modbus_->on_write = [](const std::string& name, const Value& value,
                           const std::string& failure) {
      if (failure.empty()) {
        PrintWrite("PLC", name, value);
      } else {
        PrintOutputLine("PLC write " + name + " = " + value.Describe() + " failed: " + failure);
      }
    };
  }
  // A write the simulation refused on command shows too, so a trace explains the
  // error line that follows it.
  world_.on_write_refused = [](const char* side, const std::string& name, const Value& value) {
    PrintOutputLine(std::string(side) + " write " + name + " = " + value.Describe() +
                    " refused (simulated fault)");
  };
}

void ExchangeRuntime::StartProcess(int interval_ms) {
  process_timer_.setInterval(interval_ms);
  process_timer_.start();
}

}  // namespace vk::runtime
