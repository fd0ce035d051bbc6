#pragma once

#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/language/languages.h"
#include "platform/modbus/modbus_plc.h"
#include "platform/qt/core/qt_services.h"
#include "platform/services.h"
#include "platform/sim/sim_process.h"
#include "platform/sim/sim_world.h"
#include "runtime/alarm_keeper.h"
#include "runtime/alarm_list.h"
#include "runtime/call_counting.h"
#include "runtime/event_journal.h"
#include "runtime/station_alarm.h"
#include "stations/stations.h"

namespace vk::mqtt {
class MqttServer;
}

namespace vk {
class Stamp;
}

namespace vk::runtime {

/// How often the host writes its heartbeat to the PLC.
inline constexpr int kHeartbeatMs = 1000;

/// What a host needs around its Stamps: the backends installed into Env() (server
/// factory and PLC factory; the SimWorld with a QtTaskQueue for its notifications
/// until SelectBackends chooses others), the settings file override, the language
/// texts, the alarm list with its keeper and a watch per station, and the
/// simulation's moving process driven by a QTimer. This is the one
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
  /// a fault of [Modbus] or of its tag map, one line each). With the PLC on Modbus and a
  /// heartbeat in the map, the heartbeat is written every kHeartbeatMs from here on.
  bool SelectBackends(const std::string& server, const std::string& plc, std::string& error);
  const std::string& server_backend() const { return server_backend_; }
  /// What SelectBackends found worth a warning at the start (a password file every
  /// user may read), one message each.
  const std::vector<std::string>& backend_warnings() const { return backend_warnings_; }
  /// Puts watching in front of the backends that SelectBackends installs (now and
  /// later): the outcome of every call to the PLC and to the server reaches the alarm
  /// keeper, so the connection alarms rise and clear. Call before the first Init.
  void WatchCalls();
  /// Also tells `observer` of every write the backends carry out without an error;
  /// it must outlive this runtime. Call after SelectBackends, before the first Init.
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
  void AddStation(const stations::StationOption& station);
  /// Starts moving the process, one Advance every `interval_ms`.
  void StartProcess(int interval_ms = 100);
  /// Prints every PLC write and server write that took effect to standard output,
  /// one line each: "PLC write NAME = VALUE", "Server write NAME = VALUE" (on MQTT:
  /// the writes the broker acknowledged).
  void TraceWrites();

  /// The alarm list of the host: the connections' alarms and the run-time errors'
  /// (once ReportToEvents is set and WatchCalls called), the watched stations' and
  /// the host's own messages. Run-time errors' alarms clear when quiet, checked once
  /// a second.
  AlarmList& alarms() { return alarms_; }
  AlarmKeeper& keeper() { return keeper_; }
  /// Raises a message of the host's own, which waits in the active list until it is
  /// acknowledged, and returns its alarm's id.
  uint64_t AddHostEvent(const std::string& station, const std::string& description,
                        const std::string& context);
  /// A file the control writes cannot be written (`fault.error` not 0), under
  /// `station` ("" when it is not a station's): an alarm until the same file works for
  /// the same action again (a fault with error 0).
  void FileFaultAlarm(const FileFault& fault, const std::string& station,
                      const std::string& description, const std::string& context);
  /// From now on the error sink of the process hands every report to the alarm keeper
  /// and then to the sink `inner` makes (null: the default, standard error). Taken
  /// back when the runtime goes.
  void ReportToEvents(std::function<std::unique_ptr<ErrorSink>()> inner = nullptr);
  /// From now on the faults of the files the control writes (Env().file_fault) go to
  /// standard error, one line "<program>: ..." each, and to the alarm list: one alarm
  /// per fault, under the station whose log it is, that clears when the file works
  /// again. Taken back when the runtime goes.
  void TellFileFaults(const std::string& program);
  /// Appends a CSV line per raise, clear and acknowledgement, from the ones so far
  /// on, to the file `path` (--events).
  bool OpenEventJournal(const std::string& path, std::string& error);
  /// Acknowledges one alarm, or every alarm of the active list, in the name of this
  /// process's user and host (LocalOperator).
  bool Acknowledge(uint64_t id);
  size_t AcknowledgeAll();

  /// Watches `stamp` for the alarm list under the label of `station` ("M1:1"). The
  /// host calls the watch's Update after every change of the station's surface.
  /// `stamp` must outlive the runtime's use of it: call Unwatch before it goes.
  StationAlarm& Watch(const stations::StationOption& station, const Stamp& stamp);
  void Unwatch(const Stamp& stamp);
  void UnwatchAll();
  const std::vector<std::unique_ptr<StationAlarm>>& watches() const { return watches_; }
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
  void WrapBackends();

  /// Tells the keeper of the calls' outcomes and the write observer, if any, of the
  /// writes.
  struct CallWatch : CallObserver, WriteObserver {
    explicit CallWatch(ExchangeRuntime& r) : runtime(r) {}
    void PlcCall(const RuntimeError* failure) override { runtime.keeper_.PlcCall(failure); }
    void ServerCall(const RuntimeError* failure) override { runtime.keeper_.ServerCall(failure); }
    void PlcWritten(const std::string& name) override {
      if (writes) writes->PlcWritten(name);
    }
    void ServerWritten(const std::string& name) override {
      if (writes) writes->ServerWritten(name);
    }
    ExchangeRuntime& runtime;
    WriteObserver* writes = nullptr;
  };

  QtTaskQueue queue_;
  sim::SimWorld world_{queue_};
  std::unique_ptr<mqtt::MqttServer> mqtt_;                 // goes before the queue it posts to
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // for tasks still queued when it goes
  sim::SimProcess process_{world_};
  Languages languages_;
  std::vector<std::string> language_warnings_;
  std::vector<std::string> backend_warnings_;
  AlarmList alarms_;
  AlarmKeeper keeper_{alarms_};
  EventJournal journal_{languages_};
  std::vector<std::unique_ptr<StationAlarm>> watches_;
  bool reports_to_events_ = false;
  bool tells_file_faults_ = false;
  std::function<std::unique_ptr<ErrorSink>()> previous_sink_factory_;
  QTimer process_timer_;
  QTimer heartbeat_timer_;  // the PLC's heartbeat while the map holds one
  QTimer quiet_timer_;      // clears the alarms that have gone quiet
  std::shared_ptr<modbus::ModbusLink> modbus_;
  std::unique_ptr<ModuleInfo> settings_override_;
  CallWatch call_watch_{*this};
  bool watching_calls_ = false;
  std::function<std::unique_ptr<PlcVariables>()> plc_factory_;  // the one installed, unwatched
  std::unique_ptr<CountingServerFactory> counting_server_;
  ModuleInfo* previous_module_ = nullptr;
  std::string server_backend_ = "sim";
  std::string plc_backend_ = "sim";
};

}  // namespace vk::runtime
