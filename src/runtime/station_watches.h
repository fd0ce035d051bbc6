#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/language/languages.h"
#include "runtime/alarm_list.h"
#include "runtime/station_alarm.h"
#include "runtime/station_waiting.h"
#include "stations/stations.h"

namespace vk {
class Stamp;
}

namespace vk::runtime {

/// The stations a host watches for the alarm list, one StationAlarm and one
/// StationWaiting per control, and which station a control is (for the error reports
/// and file faults it causes). The list and the languages must outlive it; each watched
/// control must outlive its watch (Unwatch it before it goes).
class StationWatches {
 public:
  StationWatches(AlarmList& alarms, const Languages& languages)
      : alarms_(alarms), languages_(languages) {}

  /// Watches `stamp` under the label of `station` ("M1:1"). The host calls the
  /// watch's Update after every change of the station's surface.
  StationAlarm& Watch(const stations::StationOption& station, const Stamp& stamp);
  void Unwatch(const Stamp& stamp);
  void UnwatchAll() {
    watches_.clear();
    waiting_.clear();
  }
  /// Checks every watched station for records that wait (StationWaiting::Check); about
  /// once a second, `now` in seconds of a steady clock.
  void CheckWaiting(double now);
  const std::vector<std::unique_ptr<StationAlarm>>& all() const { return watches_; }
  /// The label of a watched control ("M1:1"); empty for one that is not watched.
  std::string StationOf(const Stamp* stamp) const;
  /// The label of the watched station whose log file is `path`; empty when none.
  std::string StationOfLog(const std::string& path) const;

 private:
  AlarmList& alarms_;
  const Languages& languages_;
  std::vector<std::unique_ptr<StationAlarm>> watches_;
  std::vector<std::unique_ptr<StationWaiting>> waiting_;
};

}  // namespace vk::runtime
