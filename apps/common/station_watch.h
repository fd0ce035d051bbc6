#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/event_list.h"
#include "platform/language/languages.h"
#include "platform/services.h"

namespace vk {
class Stamp;
}

namespace vk::host {

/// Turns what one station's control shows into rows of the event list: one row when a
/// fault appears on its error line (the same fault shown again while it lasts, as the
/// data step does after every test wait, adds none; a change of language neither),
/// and the end time of every open fault row once the station is back in order
/// (status code 3). It reads the control's public records; call Update after every
/// change on the station's surface (the error line, the indicator, the communication
/// line), where the records are up to date.
class StationWatch {
 public:
  /// `station` names the station in the rows ("M1:1"). The list, the languages and
  /// the control must outlive the watch.
  StationWatch(EventList& events, const Languages& languages, std::string station,
               const Stamp& stamp);

  void Update();

  const std::string& station() const { return station_; }
  const Stamp& stamp() const { return stamp_; }
  /// Error-line rows of this station without an end time yet.
  size_t open_faults() const { return open_.size(); }

 private:
  struct OpenFault {
    uint64_t id;
    int16_t number;
    std::string input;  // the error line's text as passed, its key unresolved
  };
  EventList& events_;
  const Languages& languages_;
  std::string station_;
  const Stamp& stamp_;
  std::vector<OpenFault> open_;
  int16_t seen_number_ = 0;
  std::string seen_input_;
  double seen_time_ = 0;
};

/// The hosts' error sink: hands each report to `inner` (which writes it to standard
/// error, and in the panel to the status line) and adds it to the event list, with
/// the station of the control that made it (ReportingControl, through `station_of`;
/// empty when none, or unknown).
class EventErrorSink : public ErrorSink {
 public:
  EventErrorSink(EventList& events, std::function<std::string(const Stamp*)> station_of,
                 std::unique_ptr<ErrorSink> inner);
  void ErrMessage(double number, const std::string& description, const std::string& source,
                  const std::string& text, bool first) override;

 private:
  EventList& events_;
  std::function<std::string(const Stamp*)> station_of_;
  std::unique_ptr<ErrorSink> inner_;
};

/// The context text of a report: what follows the report text's last "###".
std::string ReportContext(const std::string& report_text);

}  // namespace vk::host
