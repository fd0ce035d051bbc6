#include "runtime/station_alarm.h"

#include "control/stamp.h"
#include "runtime/state_words.h"
#include "support/error_report.h"

namespace vk::runtime {

StationAlarm::StationAlarm(AlarmList& alarms, const Languages& languages, std::string station,
                           const Stamp& stamp)
    : alarms_(alarms), languages_(languages), station_(std::move(station)), stamp_(stamp) {}

bool StationAlarm::ErrorLineOf(int16_t code) const {
  const int16_t n = stamp_.InterfaceState.ErrorLineNumber;
  switch (code) {
    case 4:  // no server: the connection failed, or the status request did
      return n == 4 || n == 20;
    case 5:
      return n == 5;
    default:
      return code >= 50 && n == code;
  }
}

void StationAlarm::Update() {
  const InterfaceStateRecord& r = stamp_.InterfaceState;
  // The status code goes to 0 when the control ends: that is no fault.
  if (!stamp_.CurrentValues.InitDone || r.Terminating) return;
  // A new showing of the error line: another number, another text, or the same shown
  // anew (a later time). The input is compared, not the shown text, which a change of
  // language recomposes.
  const bool new_line =
      r.ErrorLineNumber != 0 && (r.ErrorLineNumber != seen_number_ ||
                                 r.ErrorLineInput != seen_input_ || r.ErrorLineTime != seen_time_);
  if (new_line) {
    seen_number_ = r.ErrorLineNumber;
    seen_input_ = r.ErrorLineInput;
    seen_time_ = r.ErrorLineTime;
  }
  // Only the status code decides: the error line is set early in a tick, the code at
  // the end of its pass, and a station is in order only when the code says so.
  const int16_t code = stamp_.CurrentValues.StatusCode;
  if (code == 3) {
    been_in_order_ = true;
    if (alarmed_) alarms_.Clear(AlarmKind::Station, station_, kCause);
    alarmed_ = false;
    return;
  }
  const bool fault = ClassOf(code) == StateClass::Fault;
  if (!alarmed_ && !fault && !been_in_order_) return;  // starting
  const bool told = ErrorLineOf(code);
  // "#5: Transfer fault: ...": the error line without its time.
  std::string description = StateBadge(code, languages_);
  if (told) description += ": " + r.ErrorLineShown;
  if (alarmed_ && code == alarmed_code_ && !(new_line && told)) {
    alarms_.Describe(AlarmKind::Station, station_, kCause, description);
    return;
  }
  // Between two faults (connecting again after a failed attempt) the alarm keeps
  // telling the fault.
  if (alarmed_ && !fault) return;
  Alarm a;
  a.kind = AlarmKind::Station;
  a.station = station_;
  a.cause = kCause;
  a.number = code;
  a.description = description;
  a.source = "@Varkelon.Alarm.Source.Status";
  a.context = told ? r.ErrorLineKey : StateKey(code);
  a.severity = Severity::Medium;
  a.metric_cause = "station_not_in_order";
  alarms_.Raise(a);
  alarmed_ = true;
  alarmed_code_ = code;
}

AlarmErrorSink::AlarmErrorSink(AlarmKeeper& keeper,
                               std::function<std::string(const Stamp*)> station_of,
                               std::unique_ptr<ErrorSink> inner)
    : keeper_(keeper), station_of_(std::move(station_of)), inner_(std::move(inner)) {}

void AlarmErrorSink::ErrMessage(double number, const std::string& description,
                                const std::string& source, const std::string& text, bool first) {
  const Stamp* from = ReportingControl();
  const std::string station = from != nullptr && station_of_ ? station_of_(from) : "";
  keeper_.Reported(number, description, source, ReportContext(text), station);
  if (inner_) inner_->ErrMessage(number, description, source, text, first);
}

}  // namespace vk::runtime
