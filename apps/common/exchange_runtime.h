#pragma once

#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/counting_backends.h"
#include "common/event_list.h"
#include "common/host_options.h"
#include "common/station_watch.h"
#include "platform/language/languages.h"
#include "platform/modbus/modbus_plc.h"
#include "platform/qt/core/qt_services.h"
#include "platform/services.h"
#include "platform/sim/sim_process.h"
#include "platform/sim/sim_world.h"

namespace vk::mqtt {
class MqttServer;
}

namespace vk {
class Stamp;
}

namespace vk::host {

/// What a host needs around its Stamps: the backends installed into Env() (server
/// factory and PLC factory; the SimWorld with a QtTaskQueue for its notifications
/// until SelectBackends chooses others), the settings file override, the language
/// texts, the event list with a watch per station, and the simulation's moving
/// process driven by a QTimer. This is the one
/// place of a host that knows which backend runs. Create it on the UI thread after the
/// QCoreApplication and destroy it after the Stamps: the destructor takes the
/// backend out of Env() again.
///
/// Creating it also sets the C library's LC_NUMERIC back to "C": the application
/// took the whole locale from the environment, and the control's number texts
/// (values in the log, settings written back) must read "2.5" in every locale.
/// LC_TIME and the rest stay as the environment set them.
class ExchangeRuntime {
 public:
  /// `settings_file`: the settings file in place of the one beside the library
  /// (empty: that one). The library folder stays the default log folder.
  explicit ExchangeRuntime(const std::string& settings_file = "");
  ~ExchangeRuntime();
  ExchangeRuntime(const ExchangeRuntime&) = delete;
  ExchangeRuntime& operator=(const ExchangeRuntime&) = delete;

  /// Chooses and installs the backends: `server` and `plc` as the command line gave
  /// them, else the settings file's [Backends] Server and Plc, else "sim". A side on a
  /// real backend takes its part out of the moving process: with a real server the
  /// simulated stations stop publishing, with a real PLC the simulated PLC program
  /// stops. False with a message when a name is unknown or a backend cannot start
  /// (for MQTT: a malformed [Mqtt] setting; a broker that cannot be reached is not
  /// such a failure, the backend keeps trying and tells on standard error; for modbus:
  /// a fault of [Modbus] or of its tag map, one line each).
  bool SelectBackends(const std::string& server, const std::string& plc, std::string& error);
  const std::string& server_backend() const { return server_backend_; }
  /// What SelectBackends found worth a warning at the start (a password file every
  /// user may read), one message each.
  const std::vector<std::string>& backend_warnings() const { return backend_warnings_; }
  /// Puts counting in front of the backends that SelectBackends installed: every
  /// write they carry out without an error is told to `observer`, which must outlive
  /// this runtime. Call after SelectBackends, before the first Init.
  void ObserveWrites(WriteObserver& observer);
  const std::string& plc_backend() const { return plc_backend_; }

  /// Loads the language files of LanguageFolder() and switches to the starting
  /// language (ChooseStartingLanguage: the operator's kept choice, else the
  /// environment's, else English, else the first). When there are no files (or they
  /// cannot be read) the texts stay empty, so every key shows as itself, and the
  /// reason comes back as a warning; empty when they loaded. Files skipped in part
  /// or whole are in language_warnings().
  std::string LoadLanguages();
  const std::vector<std::string>& language_warnings() const { return language_warnings_; }
  /// "<library folder>/lang".
  static std::string LanguageFolder();

  /// Creates the station's variables in the world and its part of the process.
  void AddStation(const StationOption& station);
  /// Starts moving the process, one Advance every `interval_ms`.
  void StartProcess(int interval_ms = 100);
  /// Prints every PLC write and server write that took effect to standard output,
  /// one line each: "PLC write NAME = VALUE", "Server write NAME = VALUE" (on MQTT:
  /// the writes the broker acknowledged).
  void TraceWrites();

  /// The event list of the host: run-time error reports (once ReportToEvents is
  /// set), error-line faults of the watched stations, and the host's own messages.
  EventList& events() { return events_; }
  /// Adds a row of the host's own (kind Host, number 0) and returns its id.
  uint64_t AddHostEvent(const std::string& station, const std::string& description,
                        const std::string& context);
  /// From now on the error sink of the process adds every report to the event list
  /// and then hands it to the sink `inner` makes (null: the default, standard error).
  /// Taken back when the runtime goes.
  void ReportToEvents(std::function<std::unique_ptr<ErrorSink>()> inner = nullptr);
  /// From now on the faults of the files the control writes (Env().file_fault) go to
  /// standard error, one line "<program>: ..." each, and to the event list: a row per
  /// fault, under the station whose log it is, that ends when the file works again.
  /// Taken back when the runtime goes.
  void TellFileFaults(const std::string& program);
  /// Appends every row, from the ones so far on, to the CSV file `path` (--events).
  bool OpenEventJournal(const std::string& path, std::string& error);

  /// Watches `stamp` for the event list under the label of `station` ("M1:1"). The
  /// host calls the watch's Update after every change of the station's surface.
  /// `stamp` must outlive the runtime's use of it: call Unwatch before it goes.
  StationWatch& Watch(const StationOption& station, const Stamp& stamp);
  void Unwatch(const Stamp& stamp);
  void UnwatchAll();
  const std::vector<std::unique_ptr<StationWatch>>& watches() const { return watches_; }
  /// The label of a watched control ("M1:1"); empty for one that is not watched.
  std::string StationOf(const Stamp* stamp) const;

  sim::SimWorld& world() { return world_; }
  /// The MQTT server while it is the installed backend, else null.
  mqtt::MqttServer* mqtt() { return mqtt_.get(); }
  /// The Modbus connection while the PLC is on Modbus, else null.
  modbus::ModbusLink* modbus() { return modbus_.get(); }
  sim::SimProcess& process() { return process_; }
  Languages& languages() { return languages_; }

 private:
  bool InstallServer(const std::string& name, std::string& error);
  bool InstallPlc(const std::string& name, std::string& error);

  QtTaskQueue queue_;
  sim::SimWorld world_{queue_};
  std::unique_ptr<mqtt::MqttServer> mqtt_;                 // goes before the queue it posts to
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // for tasks still queued when it goes
  sim::SimProcess process_{world_};
  Languages languages_;
  std::vector<std::string> language_warnings_;
  std::vector<std::string> backend_warnings_;
  EventList events_;
  EventJournal journal_;
  std::vector<std::unique_ptr<StationWatch>> watches_;
  bool reports_to_events_ = false;
  bool tells_file_faults_ = false;
  std::map<std::pair<int, std::string>, uint64_t> file_fault_rows_;  // open rows by cause
  std::function<std::unique_ptr<ErrorSink>()> previous_sink_factory_;
  QTimer process_timer_;
  std::shared_ptr<modbus::ModbusLink> modbus_;
  std::unique_ptr<ModuleInfo> settings_override_;
  std::unique_ptr<CountingServerFactory> counting_server_;
  ModuleInfo* previous_module_ = nullptr;
  std::string server_backend_ = "sim";
  std::string plc_backend_ = "sim";
};

}  // namespace vk::host
