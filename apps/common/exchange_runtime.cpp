/*
 * Sets up and takes down the surroundings a host's controls run in. Construction installs the
 * simulated world in the global environment; choosing backends may replace the server side, the
 * PLC side or both, and write counting is then layered over whatever is installed. Faults, error
 * reports and broker messages flow into one event list, labelled through the station watches, and
 * from there to the journal. Since the environment holds plain pointers and callbacks into this
 * object, the destructor withdraws them before the members they refer to are destroyed.
 */
#include "common/exchange_runtime.h"

#include "common/host_run.h"
#include "common/modbus_settings.h"
#include "common/station_files.h"
#include "common/station_state.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/mqtt_settings.h"
#include "control/stamp.h"
#include "platform/environment.h"
#include "platform/language/language_setting.h"
#include "platform/mqtt/mqtt_server.h"
#include "platform/posix_file.h"
#include "support/error_report.h"
#include "support/settings.h"

namespace vk::host {

namespace {

/// The installed module information with another settings file.
class SettingsFileOverride : public ModuleInfo {
 public:
  // The base is held by reference and still answers for the library folder and name, so only the
  // settings path changes.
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
  // Kept so that the destructor can put it back.
  previous_module_ = env.module;
  if (!settings_file.empty()) {
    settings_override_ = std::make_unique<SettingsFileOverride>(*env.module, settings_file);
    env.module = settings_override_.get();
  }
  // A PLC object of an earlier backend must not survive into this one.
  ReleasePlcForThisThread();
  env.server = &world_;
  env.plc_factory = world_.PlcFactory();
  // Each tick moves the process by the nominal interval in seconds, 100 ms giving 0.1, and not by
  // measured time; late ticks therefore slow the simulation down.
  QObject::connect(&process_timer_, &QTimer::timeout,
                   [this] { process_.Advance(process_timer_.interval() / 1000.0); });
}

namespace {

/// The backend named on the command line, else in [Backends] of the settings file,
/// else "sim"; lower case, so "MQTT" in a hand-edited file reads as well.
std::string BackendName(const std::string& given, const char* key) {
  std::string name = given;
  if (name.empty()) name = LoadIniString("Backends", key, Env().module->SettingsFile(), false);
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // may hold.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.empty() ? "sim" : name;
}

}  // namespace

bool ExchangeRuntime::SelectBackends(const std::string& server, const std::string& plc,
                                     std::string& error) {
  backend_warnings_.clear();
  std::string server_name = BackendName(server, "Server");
  std::string plc_name = BackendName(plc, "Plc");
  // The PLC side is not tried when the server side failed. The names and process flags below
  // change only once both are installed.
  if (!InstallServer(server_name, error) || !InstallPlc(plc_name, error)) return false;
  server_backend_ = server_name;
  plc_backend_ = plc_name;
  process_.stations_run = server_name == "sim";
  process_.plc_program_runs = plc_name == "sim";
  return true;
}

bool ExchangeRuntime::InstallServer(const std::string& name, std::string& error) {
  if (name == "sim") {
    // The environment is pointed at the world before the MQTT server goes, so it does not refer to
    // a destroyed object.
    Env().server = &world_;
    mqtt_.reset();
    return true;
  }
  if (name == "mqtt") {
    mqtt::MqttConfig config;
    // Read before anything is replaced, so a bad setting leaves the current server in place.
    if (!LoadMqttSettings(Env().module->SettingsFile(), config, error)) return false;
    if (std::string warning = PasswordFileWarning(config); !warning.empty()) {
      backend_warnings_.push_back(std::move(warning));
    }
    Env().server = &world_;
    mqtt_.reset();  // one broker connection per process
    // The connection's events also reach the event list, while this runtime lives.
    std::weak_ptr<int> alive = alive_;
    mqtt_ = std::make_unique<mqtt::MqttServer>(
        config, queue_,
        [this, alive,
         where = config.host + ":" + std::to_string(config.port)](const std::string& line) {
          std::fprintf(stderr, "MQTT: %s\n", line.c_str());
          // The token is checked before this runtime is touched: a message delivered after its end
          // still reaches standard error but adds no row.
          if (!alive.expired()) AddHostEvent("", "MQTT: " + line, where);
        });
    Env().server = mqtt_.get();
    return true;
  }
  error = "unknown server backend '" + name + "' in [Backends] Server (sim or mqtt)";
  return false;
}

bool ExchangeRuntime::InstallPlc(const std::string& name, std::string& error) {
  if (name == "sim") {
    // Without a Modbus link the simulation's factory from the constructor is still in place. With
    // one, the PLC object goes first, then the factory, and the runtime's hold on the link last.
    if (modbus_) {
      ReleasePlcForThisThread();
      Env().plc_factory = world_.PlcFactory();
      modbus_.reset();
    }
    return true;
  }
  if (name == "modbus") {
    modbus::ModbusConfig config;
    if (!ReadModbusSettings(Env().module->SettingsFile(), config, error)) return false;
    // Done after the settings were read without fault, so a failed attempt keeps the PLC object in
    // use.
    ReleasePlcForThisThread();
    modbus_ = std::make_shared<modbus::ModbusLink>(std::move(config));
    Env().plc_factory = modbus::PlcFactory(modbus_);
    return true;
  }
  error = "unknown PLC backend '" + name + "' in [Backends] Plc (sim or modbus)";
  return false;
}

void ExchangeRuntime::ObserveWrites(WriteObserver& observer) {
  Environment& env = Env();
  if (env.server != nullptr) {
    // The wrapper refers to the factory installed at this moment. Choosing a server backend
    // afterwards would put another factory in its place and end the counting.
    counting_server_ = std::make_unique<CountingServerFactory>(*env.server, observer);
    env.server = counting_server_.get();
  }
  // The old factory is moved into its wrapper, which takes the same slot; an empty one stays
  // empty.
  if (env.plc_factory) env.plc_factory = CountingPlcFactory(std::move(env.plc_factory), observer);
  ReleasePlcForThisThread();  // one made before would not count
}

ExchangeRuntime::~ExchangeRuntime() {
  process_timer_.stop();
  Environment& env = Env();
  if (reports_to_events_) {
    // The sink refers to this runtime's event list.
    Report().ReportObject.reset();
    env.error_sink_factory = previous_sink_factory_;
  }
  // journal_ is declared after events_ and so destroyed before it; the list must drop its pointer
  // first. Harmless when no journal was opened.
  events_.RemoveListener(&journal_);
  if (tells_file_faults_) env.file_fault = nullptr;  // it refers to this runtime
  // The PLC object goes while its factory and any Modbus link still exist.
  ReleasePlcForThisThread();
  env.plc_factory = nullptr;
  // Cleared only when it is one of this runtime's own factories; one that somebody else installed
  // since stays.
  if (env.server == &world_ || env.server == counting_server_.get() ||
      (mqtt_ && env.server == mqtt_.get())) {
    env.server = nullptr;
  }
  // By now the environment no longer names the MQTT server, while the queue and the event list it
  // reports to still exist.
  mqtt_.reset();
  // Must happen here, because settings_override_ is destroyed right after this body.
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
    // Action and file together identify a fault, so failing to append to a log and failing to
    // shorten the same log have separate rows that end separately.
    const std::pair<int, std::string> cause{static_cast<int>(fault.action), fault.file};
    auto open = file_fault_rows_.find(cause);
    // Error 0 reports that the file works again: the open row, if there is one, gets its end time
    // and is forgotten.
    if (fault.error == 0) {
      if (open != file_fault_rows_.end()) {
        events_.End(open->second, Now());
        file_fault_rows_.erase(open);
      }
      return;
    }
    // A further report for the same action and file closes the earlier row and opens a new one. If
    // the disk is full at 10:00 and access is denied at 10:05, the first row ends at 10:05 and the
    // second starts there.
    if (open != file_fault_rows_.end()) events_.End(open->second, Now());  // another cause now
    std::string station;
    // Finds the station by its log file name. The text stays empty when no watched station uses
    // the file, as with a settings file.
    for (const auto& watch : watches_) {
      if (watch->stamp().InterfaceState.LogfileName == fault.file) station = watch->station();
    }
    const char* key =
        fault.action == FileFault::Action::AppendLog    ? "@Varkelon.Message.LogLinesLost"
        : fault.action == FileFault::Action::ShortenLog ? "@Varkelon.Message.LogNotShortened"
                                                        : "@Varkelon.Message.SettingsNotWritten";
    file_fault_rows_[cause] = AddHostEvent(
        station,
        Words(languages_, key, {{"path", fault.file}, {"detail", FileErrorText(fault.error)}}),
        fault.file);
  };
}

uint64_t ExchangeRuntime::AddHostEvent(const std::string& station, const std::string& description,
                                       const std::string& context) {
  EventRow row;
  row.kind = EventRow::Kind::Host;
  row.station = station;
  row.description = description;
  row.source = languages_.Text("@Varkelon.Events.Host");
  row.context = context;
  // Id and time are still 0 here; Add fills in both.
  return events_.Add(std::move(row));
}

void ExchangeRuntime::ReportToEvents(std::function<std::unique_ptr<ErrorSink>()> inner) {
  Environment& env = Env();
  // Saved on the first call only. A second call would otherwise save this runtime's own factory,
  // and the destructor would put back one that refers to a destroyed object.
  if (!reports_to_events_) previous_sink_factory_ = env.error_sink_factory;
  reports_to_events_ = true;
  env.error_sink_factory = [this, inner = std::move(inner)]() -> std::unique_ptr<ErrorSink> {
    // The station lookup is handed over as a function that reads the watches when called, so a
    // station watched later can be found too.
    return std::make_unique<EventErrorSink>(
        events_, [this](const Stamp* stamp) { return StationOf(stamp); },
        inner ? inner() : MakeStderrErrorSink());
  };
}

bool ExchangeRuntime::OpenEventJournal(const std::string& path, std::string& error) {
  if (!journal_.Open(path, error)) return false;
  journal_.WriteExisting(events_);
  // Removed before it is added, so opening a second file does not register the journal twice and
  // write every row double. The earlier rows were written just before, so none is missed or
  // repeated.
  events_.RemoveListener(&journal_);
  events_.AddListener(&journal_);
  return true;
}

StationWatch& ExchangeRuntime::Watch(const StationOption& station, const Stamp& stamp) {
  // Each watch has its own allocation, so the returned reference survives growth of the vector; it
  // ends with Unwatch or UnwatchAll.
  watches_.push_back(
      std::make_unique<StationWatch>(events_, languages_, StationLabel(station), stamp));
  return *watches_.back();
}

void ExchangeRuntime::Unwatch(const Stamp& stamp) {
  // Matches by address, not by content, so the same object given to Watch must be passed.
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                [&](const auto& w) { return &w->stamp() == &stamp; }),
                 watches_.end());
}

void ExchangeRuntime::UnwatchAll() { watches_.clear(); }

std::string ExchangeRuntime::StationOf(const Stamp* stamp) const {
  for (const auto& w : watches_) {
    // Only addresses are compared and the pointer is not followed, so null simply finds no
    // station.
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
  // The world's hooks are set whatever the backends are, since either side may still be simulated.
  world_.on_plc_write = [](const std::string& name, const Value& value) {
    PrintWrite("PLC", name, value);
  };
  world_.on_server_write = [](const std::string& name, const Value& value) {
    PrintWrite("Server", name, value);
  };
  // Only a server and a link that exist now get a hook, so tracing has to be turned on after
  // SelectBackends.
  if (mqtt_) {
    mqtt_->SetOnWrite(
        [](const std::string& name, const Value& value) { PrintWrite("Server", name, value); });
  }
  if (modbus_) {
    modbus_->on_write = [](const std::string& name, const Value& value,
                           const std::string& failure) {
      // An empty failure text means the write took effect; otherwise the line carries the reason.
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
  // The timeout handler reads this value back as its time step: 50 ms moves the process 0.05 s per
  // tick.
  process_timer_.setInterval(interval_ms);
  process_timer_.start();
}

}  // namespace vk::host
