/*
 * Feeds the event list from two sides: StationWatch compares a control's records with what it saw
 * last, and EventErrorSink takes run-time errors as they are reported. The watch keeps two
 * memories: the seen_ fields tell whether the error line was shown anew, and open_ holds the rows
 * that still lack an end time. A row leaves open_ only when the status code is 3.
 */
#include "common/station_watch.h"

#include <algorithm>

#include "control/stamp.h"
#include "platform/environment.h"
#include "support/error_report.h"

namespace vk::host {

StationWatch::StationWatch(EventList& events, const Languages& languages, std::string station,
                           const Stamp& stamp)
    : events_(events), languages_(languages), station_(std::move(station)), stamp_(stamp) {}

void StationWatch::Update() {
  const InterfaceStateRecord& r = stamp_.InterfaceState;
  // A new error line: another number, another text, or the same shown anew (a later
  // time). The input is compared, not the shown text, which a change of language
  // recomposes.
  if (r.ErrorLineNumber != 0 &&
      (r.ErrorLineNumber != seen_number_ || r.ErrorLineInput != seen_input_ ||
       r.ErrorLineTime != seen_time_)) {
    seen_number_ = r.ErrorLineNumber;
    seen_input_ = r.ErrorLineInput;
    seen_time_ = r.ErrorLineTime;
    // The time is left out here. Fault 4 shown at 10:00 adds a row, and the same at 10:05 adds
    // none; after status code 3, showing it at 10:20 adds a new one.
    bool lasting = std::any_of(open_.begin(), open_.end(), [&](const OpenFault& f) {
      return f.number == r.ErrorLineNumber && f.input == r.ErrorLineInput;
    });
    if (!lasting) {
      EventRow row;
      row.kind = EventRow::Kind::ErrorLine;
      row.station = station_;
      row.number = r.ErrorLineNumber;
      // "#4: No connection to the server": the text after the number.
      size_t colon = r.ErrorLineShown.find(": ");
      // In "#4: No" the colon is at 2, so the text starts at 4. Only the first ": " counts; later
      // ones stay in the text.
      row.description =
          colon == std::string::npos ? r.ErrorLineShown : r.ErrorLineShown.substr(colon + 2);
      row.source = languages_.Text("@Varkelon.Events.ErrorLine");
      row.context = r.ErrorLineKey;
      open_.push_back({events_.Add(std::move(row)), r.ErrorLineNumber, r.ErrorLineInput});
    }
  }
  // Comes after the new line is handled, so a fault first seen together with code 3 is added and
  // ended in the same call.
  if (stamp_.CurrentValues.StatusCode == 3 && !open_.empty()) {
    DateTime now = Now();
    for (const OpenFault& f : open_) events_.End(f.id, now);
    open_.clear();
  }
}

std::string ReportContext(const std::string& report_text) {
  size_t cut = report_text.rfind("###");
  // "a###b###c" gives "c"; a text without the mark comes back whole.
  return cut == std::string::npos ? report_text : report_text.substr(cut + 3);
}

EventErrorSink::EventErrorSink(EventList& events,
                               std::function<std::string(const Stamp*)> station_of,
                               std::unique_ptr<ErrorSink> inner)
    : events_(events), station_of_(std::move(station_of)), inner_(std::move(inner)) {}

void EventErrorSink::ErrMessage(double number, const std::string& description,
                                const std::string& source, const std::string& text, bool first) {
  EventRow row;
  row.kind = EventRow::Kind::RunTimeError;
  const Stamp* from = ReportingControl();
  // Without a reporting control or a lookup function the station stays empty, and the row is added
  // all the same.
  if (from != nullptr && station_of_) row.station = station_of_(from);
  row.number = number;
  row.description = description;
  row.source = source;
  row.context = ReportContext(text);
  events_.Add(std::move(row));
  // first goes only to the inner sink; the list gets a row whatever its value.
  if (inner_) inner_->ErrMessage(number, description, source, text, first);
}

}  // namespace vk::host
