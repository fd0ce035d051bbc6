#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/language/languages.h"
#include "platform/services.h"
#include "runtime/alarm_keeper.h"
#include "runtime/alarm_list.h"
#include "runtime/station_watches.h"
#include "support/file_faults.h"

namespace vk::runtime {

/// Routes what the process reports outside the exchange into the alarm list: the
/// error reports of the controls (through the environment's error sink) and the
/// faults of the files the control writes (Env().file_fault). Each route is taken
/// back when it goes. The keeper, the list, the languages and the watches must
/// outlive it.
class AlarmRouting {
 public:
  AlarmRouting(AlarmKeeper& keeper, AlarmList& alarms, const Languages& languages,
               const StationWatches& watches)
      : keeper_(keeper), alarms_(alarms), languages_(languages), watches_(watches) {}
  ~AlarmRouting() { TakeBack(); }
  AlarmRouting(const AlarmRouting&) = delete;
  AlarmRouting& operator=(const AlarmRouting&) = delete;

  /// From now on the error sink of the process hands every report to the alarm keeper
  /// (under the station of the control that made it) and then to the sink `inner`
  /// makes (null: the hosts' sink, MakeHostErrorSink: standard error, repeats of a
  /// cause condensed).
  void ReportToEvents(std::function<std::unique_ptr<ErrorSink>()> inner = nullptr);
  /// From now on the faults of the files the control writes go to standard error, one
  /// line "<program>: ..." each, and to the alarm list: one alarm per fault, under the
  /// station whose log it is, that clears when the file works again.
  void TellFileFaults(const std::string& program);
  /// A file cannot be written (`fault.error` not 0), under `station` ("" when it is
  /// not a station's): an alarm until the same file works for the same action again
  /// (a fault with error 0). Another error of the same file and action ends the one
  /// before.
  void FileFaultAlarm(const FileFault& fault, const std::string& station,
                      const std::string& description, const std::string& context);
  /// Takes both routes back: the error sink as it was before ReportToEvents, no file
  /// fault handler.
  void TakeBack();

 private:
  AlarmKeeper& keeper_;
  AlarmList& alarms_;
  const Languages& languages_;
  const StationWatches& watches_;
  bool reports_to_events_ = false;
  bool tells_file_faults_ = false;
  std::function<std::unique_ptr<ErrorSink>()> previous_sink_factory_;
};

}  // namespace vk::runtime
