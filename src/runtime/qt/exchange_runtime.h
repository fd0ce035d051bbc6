#pragma once

#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/language/languages.h"
#include "platform/modbus/modbus_plc.h"
#include "platform/services.h"
#include "platform/sim/sim_process.h"
#include "platform/sim/sim_world.h"
#include "runtime/alarm_keeper.h"
#include "runtime/alarm_list.h"
#include "runtime/alarm_routing.h"
#include "runtime/call_counting.h"
#include "runtime/call_watching.h"
#include "runtime/event_journal.h"
#include "runtime/host_languages.h"
#include "runtime/plant_summary.h"
#include "runtime/qt/backend_selection.h"
#include "runtime/qt/pair_host.h"
#include "runtime/qt/simulation_driver.h"
#include "runtime/settings_override.h"
#include "runtime/station_alarm.h"
#include "runtime/station_watches.h"
#include "stations/stations.h"

namespace vk::mqtt {
class MqttServer;
}

namespace vk {
class Stamp;
}

namespace vk::runtime {

/// What a host needs around its Stamps, in one object a host creates: the settings
/// file override (SettingsOverride), the backends installed into Env()
/// (BackendSelection: the simulation until SelectBackends chooses others), the
/// language texts, the alarm list with its keeper, journal and a watch per station
/// (StationWatches), the routing of error reports and file faults into it
/// (AlarmRouting), the calls watched for the connection alarms (CallWatching), the
/// write trace and the simulation's moving process (SimulationDriver). Each of these
/// does one job; this facade only composes them in the order a host needs. Create it
/// on the UI thread after the QCoreApplication and destroy it after the Stamps: the
/// destructor takes the backends out of Env() again.
///
/// Creating it also keeps LC_NUMERIC at "C" (KeepNumbersInC), whatever locale the
/// application took from the environment.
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
  const std::string& server_backend() const { return backends_.server_backend(); }
  /// What SelectBackends found worth a warning at the start (a password file every
  /// user may read), one message each.
  const std::vector<std::string>& backend_warnings() const { return backends_.warnings(); }
  /// Puts watching in front of the backends that SelectBackends installs (now and
  /// later): the outcome of every call to the PLC and to the server reaches the alarm
  /// keeper, so the connection alarms rise and clear. Call before the first Init.
  void WatchCalls();
  /// Also tells `observer` of every write the backends carry out without an error;
  /// it must outlive this runtime. Call after SelectBackends, before the first Init.
  void ObserveWrites(WriteObserver& observer);
  const std::string& plc_backend() const { return backends_.plc_backend(); }

  /// Loads the language files of LanguageFolder() and switches to the starting
  /// language (ChooseStartingLanguage: the operator's kept choice, else the
  /// environment's, else English, else the first). When there are no files (or they
  /// cannot be read) the texts stay empty, so every key shows as itself, and the
  /// reason comes back as a warning; empty when they loaded. Files skipped in part
  /// or whole are in language_warnings().
  std::string LoadLanguages();
  const std::vector<std::string>& language_warnings() const { return language_warnings_; }
  /// "<library folder>/lang".
  static std::string LanguageFolder() { return runtime::LanguageFolder(); }

  /// Creates the station's variables in the world and its part of the process (once
  /// per station: a StationSet does it for the stations it places).
  void AddStation(const stations::StationOption& station) { simulation_.AddStation(station); }
  /// Starts moving the process, one Advance every `interval_ms`.
  void StartProcess(int interval_ms = 100) { simulation_.Start(interval_ms); }
  /// Prints every PLC write and server write that took effect to standard output,
  /// one line each: "PLC write NAME = VALUE", "Server write NAME = VALUE" (on MQTT:
  /// the writes the broker acknowledged).
  void TraceWrites();

  /// The alarm list of the host: the run-time errors', the connections' alarms (once
  /// WatchCalls is called), the watched stations' (their status, and their records that
  /// wait to reach the PLC) and the host's own messages. Run-time errors' alarms clear
  /// when quiet, checked once a second, as the watched stations' records that wait are.
  AlarmList& alarms() { return alarms_; }
  AlarmKeeper& keeper() { return keeper_; }
  /// Raises a message of the host's own, which waits in the active list until it is
  /// acknowledged, and returns its alarm's id.
  /// `response`: the key of the operator's response (AlarmResponse; empty: the one of
  /// the program's messages in general).
  uint64_t AddHostEvent(const std::string& station, const std::string& description,
                        const std::string& context, const std::string& response = "");
  /// A file the control writes cannot be written (`fault.error` not 0), under
  /// `station` ("" when it is not a station's): an alarm until the same file works for
  /// the same action again (a fault with error 0).
  void FileFaultAlarm(const FileFault& fault, const std::string& station,
                      const std::string& description, const std::string& context) {
    routing_.FileFaultAlarm(fault, station, description, context);
  }
  /// The error sink of the process hands every report to the alarm keeper and then to
  /// the sink `inner` makes: from the runtime's creation on, the hosts' sink
  /// (MakeHostErrorSink: a line on standard error without the report text's markup,
  /// the repeats of a cause once a minute); this call puts another `inner` in (null:
  /// the hosts' sink again). Taken back when the runtime goes.
  void ReportToEvents(std::function<std::unique_ptr<ErrorSink>()> inner = nullptr) {
    routing_.ReportToEvents(std::move(inner));
  }
  /// From now on the faults of the files the control writes (Env().file_fault) go to
  /// standard error, one line "<program>: ..." each, and to the alarm list: one alarm
  /// per fault, under the station whose log it is, that clears when the file works
  /// again. Taken back when the runtime goes.
  void TellFileFaults(const std::string& program) { routing_.TellFileFaults(program); }
  /// Appends a CSV line per raise, clear and acknowledgement, from the ones so far
  /// on, to the file `path` (--events).
  bool OpenEventJournal(const std::string& path, std::string& error);
  /// Acknowledges one alarm, or every alarm of the active list, in the name of this
  /// process's user and host (LocalOperator).
  bool Acknowledge(uint64_t id);
  size_t AcknowledgeAll();

  /// Watches `stamp` for the alarm list under the label of `station` ("M1:1"), and in a
  /// pair makes its take-overs on it. The host calls the watch's Update after every
  /// change of the station's surface. `stamp` must outlive the runtime's use of it: call
  /// Unwatch before it goes.
  StationAlarm& Watch(const stations::StationOption& station, Stamp& stamp);
  void Unwatch(const Stamp& stamp);
  void UnwatchAll();
  const std::vector<std::unique_ptr<StationAlarm>>& watches() const { return watches_.all(); }
  /// The label of a watched control ("M1:1"); empty for one that is not watched.
  std::string StationOf(const Stamp* stamp) const { return watches_.StationOf(stamp); }

  sim::SimWorld& world() { return backends_.world(); }
  /// The MQTT server while it is the installed backend, else null.
  mqtt::MqttServer* mqtt() { return backends_.mqtt(); }
  /// What tells the plant of this host on the broker (its summary and alarms) while
  /// the server is on MQTT, else null.
  PlantPublisher* plant() { return plant_.get(); }
  /// The Modbus connection while the PLC is on Modbus, else null.
  modbus::ModbusLink* modbus() { return backends_.modbus(); }
  /// A host of a pair that ends hands the line over before its stations terminate (so
  /// they write no status 0: the other host keeps them); call when the run stops. Nothing
  /// for a host that runs alone.
  void LeavePair() {
    if (pair_) pair_->Leave();
  }
  /// The host's part in a hot-standby pair while [Pair] PairId names one, else null.
  PairHost* pair() { return pair_.get(); }
  const PairHost* pair() const { return pair_.get(); }
  sim::SimProcess& process() { return simulation_.process(); }
  Languages& languages() { return languages_; }

 private:
  /// Puts the call watching in front of the backends installed now, and the pair's
  /// write gate in front of that.
  void WrapBackends();
  /// The pair of [Pair] PairId on the backends chosen now; false with a message.
  bool SetUpPair(std::string& error);
  /// Takes the pair's gate out of Env() and ends the pair.
  void EndPair();
  /// The plant's publisher on the broker's host connection, when the server is MQTT;
  /// its summary is looked at every kPlantCheck.
  void StartPlant();
  void StopPlant();
  static constexpr std::chrono::milliseconds kPlantCheck{250};

  SettingsOverride settings_;
  DateTime started_ = 0;  // since when the host runs, for the plant
  int64_t started_ms_ = 0;
  Languages languages_;
  std::vector<std::string> language_warnings_;
  AlarmList alarms_;
  AlarmKeeper keeper_{alarms_};
  EventJournal journal_{languages_};
  StationWatches watches_{alarms_, languages_};
  bool closing_ = false;  // set when it goes: broker events no longer reach the keeper
  BackendSelection backends_;
  SimulationDriver simulation_{backends_.world()};
  CallWatching calls_{keeper_};
  AlarmRouting routing_{keeper_, alarms_, languages_, watches_};
  QTimer quiet_timer_;                     // clears the alarms that have gone quiet
  std::unique_ptr<PlantPublisher> plant_;  // goes before the backends it publishes on
  QTimer plant_timer_;
  std::vector<Stamp*> stamps_;      // the watched ones, in order
  std::unique_ptr<PairHost> pair_;  // goes before the backends it stands in front of
};

}  // namespace vk::runtime
