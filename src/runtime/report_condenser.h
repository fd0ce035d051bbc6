#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/services.h"

namespace vk::runtime {

/// Repeats of one cause on standard error, one line a minute: the first report of a
/// cause (its number, source and CauseOfDescription, whichever station) is a line; its
/// repeats within kMinute are counted, and the first after it is a line again with
/// that count ("... (and 37 more like it since 21:22:05)"). The journal would fill
/// with a line per station per second otherwise; the error sink still gets them all.
class ReportCondenser {
 public:
  static constexpr int kMinute = 60;
  /// The line to print for a report (`line` as it would be printed), or "" for none.
  std::string Line(double number, const std::string& description, const std::string& source,
                   const std::string& line, DateTime now = 0);
  /// The counts not yet told, one line each ("(37 more like it since 21:22:05: LINE)"),
  /// for the end of the run.
  std::vector<std::string> Pending();

 private:
  struct Seen {
    DateTime told = 0;  // when its last line was printed
    uint64_t left_out = 0;
    std::string line;  // the last one left out
  };
  std::map<std::string, Seen> seen_;
};

/// An error sink for a host: each report as the standard-error sink writes it, one
/// line with priority "err" (repeats condensed: ReportCondenser; what is left out is
/// told when the sink goes), and `on_report` (when set) after each report.
std::unique_ptr<ErrorSink> MakeHostErrorSink(std::function<void()> on_report);

}  // namespace vk::runtime
