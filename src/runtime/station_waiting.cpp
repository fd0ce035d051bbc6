/*
 * Raises an alarm for a station whose records lie on the server untaken by its control. Check
 * first compares the marks of the records the control holds with those it remembered, and reads
 * the server only after a quiet spell. A record found there starts a second wait, and the alarm
 * follows once that has run out too. Flowing is the way back from either stage: it ends the wait
 * and clears the alarm.
 */
#include "runtime/station_waiting.h"

#include <algorithm>

#include "control/stamp.h"
#include "platform/runtime_error.h"
#include "runtime/state_words.h"

namespace vk::runtime {

StationWaiting::StationWaiting(AlarmList& alarms, const Languages& languages, std::string station,
                               const Stamp& stamp)
    : alarms_(alarms), languages_(languages), station_(std::move(station)), stamp_(stamp) {}

StationWaiting::Mark StationWaiting::MarkOf(const Value& value) {
  Mark m;
  // The count stays -1 here, which keeps "no record" apart from an empty array (count 0).
  if (!value.IsArray()) return m;
  try {
    const int count = value.Count();
    if (count > 0) m.first = value.NumberAt(0);
    if (count > 1) m.second = value.NumberAt(1);
    m.count = count;
  } catch (const RuntimeError&) {
    return Mark();  // no record to tell apart
  }
  return m;
}

void StationWaiting::Flowing() {
  waiting_since_.reset();
  if (alarmed_) alarms_.Clear(AlarmKind::Station, station_, kCause);
  alarmed_ = false;
}

void StationWaiting::Check(double now) {
  const InterfaceStateRecord& r = stamp_.InterfaceState;
  // Data points count from 1 and taken_ from 0; the clamp keeps i - 1 inside taken_.
  const int entries = std::clamp<int>(r.DataPointCount, 0, kDataPointSlots);
  if (!stamp_.CurrentValues.InitDone || r.Terminating || r.State != 1 || !r.Connected ||
      !stamp_.Orvi_ObjDataAccess) {
    // Makes the next check that passes this test count as a take, so the waiting times start
    // afresh after a pause.
    watching_ = false;
    Flowing();
    return;
  }
  // What the control holds changed: it took a record (or the connection is new).
  bool took = !watching_;
  for (int i = 1; i <= entries; ++i) {
    const Mark held = MarkOf(stamp_.DataPoints(i).ToPlcData);
    if (!(held == taken_[i - 1])) {
      taken_[i - 1] = held;
      took = true;
    }
  }
  if (took) {
    watching_ = true;
    last_taken_ = now;
    last_read_ = now;
    Flowing();
    return;
  }
  if (now - last_taken_ < kWaitingSeconds) return;
  if (!waiting_since_ && now - last_read_ < kWaitingSeconds) return;
  // Set before the reads, so failed reads also hold back the next round.
  last_read_ = now;
  std::string channels, context;
  for (int i = 1; i <= entries; ++i) {
    const DataPointEntry& e = stamp_.DataPoints(i);
    Mark there;
    try {
      there = MarkOf(stamp_.Orvi_ObjDataAccess->ReadWithTimeout(e.ToPlcServerName, 0));
    } catch (const RuntimeError&) {
      continue;  // the control meets the same fault and reports it
    }
    if (there.count < 0 || there == taken_[i - 1]) continue;
    channels += (channels.empty() ? "" : ", ") + e.Label;
    if (context.empty()) context = e.ToPlcServerName;
  }
  if (channels.empty()) {
    Flowing();
    return;
  }
  if (!waiting_since_) waiting_since_ = now;
  // With checks each second and the last take at 100, the first read comes at 105 and, if it finds
  // a record, the alarm at 110, telling 10 seconds.
  if (alarmed_ || now - *waiting_since_ < kWaitingSeconds) return;
  Alarm a = WaitingAlarm(station_, stamp_.CurrentValues.StatusCode, channels,
                         static_cast<int>(now - last_taken_), context);
  a.description = DescriptionText(a, languages_);
  alarms_.Raise(a);
  alarmed_ = true;
}

Alarm WaitingAlarm(const std::string& station, int16_t code, const std::string& channels,
                   int seconds, const std::string& context) {
  Alarm a;
  a.kind = AlarmKind::Station;
  a.station = station;
  // Kind, station and cause must match what Flowing hands to Clear, or the alarm would not be
  // found again.
  a.cause = StationWaiting::kCause;
  a.cause_text = "@Varkelon.Alarm.Waiting";
  a.number = code;
  a.description_text = "@Varkelon.Alarm.WaitingFor";
  a.description_values = {{"seconds", std::to_string(seconds)}, {"channels", channels}};
  a.source = "@Varkelon.Alarm.Source.Transfer";
  a.context = context;
  a.severity = Severity::Medium;
  a.metric_cause = "station_records_waiting";
  return a;
}

}  // namespace vk::runtime
