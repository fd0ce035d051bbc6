#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/environment.h"
#include "platform/language/languages.h"
#include "platform/services.h"
#include "runtime/alarm_keeper.h"
#include "runtime/alarm_list.h"

namespace vk {
class Stamp;
}

namespace vk::runtime {

/// Keeps the alarm of one station's status, from the status code its control keeps in
/// the PLC: raised when the station leaves 3 (in order), or shows a fault (4, 5, 50 and
/// up) before it was ever in order; cleared only once it is back at 3. The alarm reads
/// as the state word with the code ("transfer fault (5)"); its description is the state
/// and, when the error line tells the fault of that state, the error line; each new
/// showing of that error line (after every test wait) and each other fault code while
/// it lasts is a repeat, and the codes between faults (connecting again) leave it as it
/// is. A station that terminates (status 0 at the end) raises nothing.
///
/// It reads the control's public records; call Update after every change on the
/// station's surface (the error line, the indicator, the communication line), where
/// the records are up to date.
class StationAlarm {
 public:
  /// `station` names the station in the alarms ("M1:1"). The list, the languages and
  /// the control must outlive the watch.
  StationAlarm(AlarmList& alarms, const Languages& languages, std::string station,
               const Stamp& stamp);

  void Update();

  const std::string& station() const { return station_; }
  const Stamp& stamp() const { return stamp_; }
  /// Whether its alarm is active.
  bool alarmed() const { return alarmed_; }

  /// The identity of a station's alarm (kind Station, the station's label).
  static constexpr const char* kCause = "status";

 private:
  /// Whether the error line tells the fault of `code`.
  bool ErrorLineOf(int16_t code) const;

  AlarmList& alarms_;
  const Languages& languages_;
  std::string station_;
  const Stamp& stamp_;
  bool been_in_order_ = false;
  bool alarmed_ = false;
  int16_t alarmed_code_ = 0;
  int16_t seen_number_ = 0;  // the error line last seen
  std::string seen_input_;
  double seen_time_ = 0;
};

/// The hosts' error sink: hands each report to `inner` (which writes it to standard
/// error) and to the alarm keeper, with the station of the control that made it
/// (ReportingControl, through `station_of`; empty when none, or unknown).
class AlarmErrorSink : public ErrorSink {
 public:
  AlarmErrorSink(AlarmKeeper& keeper, std::function<std::string(const Stamp*)> station_of,
                 std::unique_ptr<ErrorSink> inner);
  void ErrMessage(double number, const std::string& description, const std::string& source,
                  const std::string& text, bool first) override;

 private:
  AlarmKeeper& keeper_;
  std::function<std::string(const Stamp*)> station_of_;
  std::unique_ptr<ErrorSink> inner_;
};

/// The context text of a report: what follows the report text's last "###".
using vk::ReportContext;

}  // namespace vk::runtime
