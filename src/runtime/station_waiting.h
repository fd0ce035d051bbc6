#pragma once

#include <optional>
#include <string>

#include "control/records.h"
#include "platform/language/languages.h"
#include "runtime/alarm_list.h"

namespace vk {
class Stamp;
}

namespace vk::runtime {

/// The waiting alarm of one station: its records wait to reach the PLC. A station can
/// keep status 3 in the PLC (its ticks run, the PLC's records reach it) while the records
/// it publishes for the PLC are never taken, when their notifications do not come
/// through; nothing else shows that.
///
/// A record waits when the server holds one for the PLC (a ToPlc variable) other than
/// the one the control last took from there (its ToPlcData), told apart by their order
/// counters (elements 0 and 1) and sizes. The alarm is raised once that has held for
/// kWaitingSeconds (a few ticks of the one-second cycle) and cleared when the control
/// takes a record again or the server holds none it has not taken. It watches a station
/// only while it exchanges (State 1, connected): in any other state its status alarm
/// tells.
///
/// Check is called about once a second. While the control takes records, a check only
/// compares the counters it holds; the server is read (from the data-access object's
/// cache, with no wait) only for a station that has taken nothing for kWaitingSeconds,
/// at most once per kWaitingSeconds until a record waits, then at every check. A read
/// that fails tells nothing: its error is the control's to meet and report. UI thread
/// only; the list, the languages and the control must outlive it.
class StationWaiting {
 public:
  static constexpr int kWaitingSeconds = 5;
  /// The identity of the alarm (kind Station, the station's label).
  static constexpr const char* kCause = "waiting";

  StationWaiting(AlarmList& alarms, const Languages& languages, std::string station,
                 const Stamp& stamp);

  /// Looks at the station at `now`, in seconds of a steady clock.
  void Check(double now);

  const Stamp& stamp() const { return stamp_; }
  /// Whether its alarm is active.
  bool alarmed() const { return alarmed_; }

 private:
  /// What tells one record from the next: its size and its first two elements.
  struct Mark {
    int count = -1;
    double first = 0, second = 0;
    bool operator==(const Mark&) const = default;
  };
  static Mark MarkOf(const Value& value);
  /// Forgets what waited; clears the alarm.
  void Flowing();
  void Raise(const std::string& channels, double since);

  AlarmList& alarms_;
  const Languages& languages_;
  std::string station_;
  const Stamp& stamp_;
  Mark taken_[kDataPointSlots];
  bool watching_ = false;
  double last_taken_ = 0;  // when the control was last seen taking a record
  double last_read_ = 0;
  std::optional<double> waiting_since_;  // the first check that found a record waiting
  bool alarmed_ = false;
};

/// The waiting alarm of `station` (status code `code`): `channels` wait ("Data, Hand")
/// on the server variable `context` first, none taken for `seconds`.
Alarm WaitingAlarm(const std::string& station, int16_t code, const std::string& channels,
                   int seconds, const std::string& context);

}  // namespace vk::runtime
