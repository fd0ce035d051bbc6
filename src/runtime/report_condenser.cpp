/*
 * Prints error reports on the diagnostic output and holds back repeats of one cause. The sink
 * formats a report, passes it through the condenser's Line and prints what comes back unless it is
 * empty. Line keeps an entry per cause, and entries are not removed, so the map grows with the
 * number of distinct causes.
 */
#include "runtime/report_condenser.h"

#include <cstdio>
#include <utility>

#include "platform/environment.h"
#include "program/output_lines.h"
#include "runtime/alarm_list.h"

namespace vk::runtime {

using program::Priority;

using program::PrintDiagnostic;

namespace {

class HostErrorSink : public ErrorSink {
 public:
  explicit HostErrorSink(std::function<void()> on_report) : on_report_(std::move(on_report)) {}
  ~HostErrorSink() override {
    // The condenser is still alive here, since members are destroyed after this body.
    for (const std::string& line : condenser_.Pending()) PrintDiagnostic(line, Priority::Error);
  }
  void ErrMessage(double number, const std::string& description, const std::string& source,
                  const std::string& text, bool first) override {
    const std::string line = condenser_.Line(
        number, description, source, ErrorReportLine(number, description, source, text, first));
    if (!line.empty()) PrintDiagnostic(line, Priority::Error);
    // Runs for held-back reports too, not just printed ones.
    if (on_report_) on_report_();
  }

 private:
  std::function<void()> on_report_;
  ReportCondenser condenser_;
};

}  // namespace

std::string ReportCondenser::Line(double number, const std::string& description,
                                  const std::string& source, const std::string& line,
                                  DateTime now) {
  if (now == 0) now = Now();
  char head[32];
  std::snprintf(head, sizeof head, "%.0f", number);
  // A new cause gets a fresh entry whose `told` of 0 marks it as never printed.
  Seen& seen =
      seen_[std::string(head) + "\n" + source + "\n" + CauseOfDescription(description, source)];
  // Times are days in a double: a millisecond less is the minute all the same.
  if (seen.told != 0 && (now - seen.told) * 86400 < kMinute - 0.001) {
    // `told` stays as it is, so a steady stream cannot push the next line away: printed at 0 s,
    // held back at 20 and 40 s, printed at 60 s with "2 more".
    ++seen.left_out;
    seen.line = line;
    return "";
  }
  std::string shown = line;
  if (seen.left_out > 0) {
    shown += " (and " + std::to_string(seen.left_out) + " more like it since " +
             TimeText(seen.told) + ")";
  }
  seen.told = now;
  seen.left_out = 0;
  return shown;
}

std::vector<std::string> ReportCondenser::Pending() {
  std::vector<std::string> lines;
  for (auto& [cause, seen] : seen_) {
    if (seen.left_out == 0) continue;
    lines.push_back("(" + std::to_string(seen.left_out) + " more like it since " +
                    TimeText(seen.told) + ", the last: " + seen.line + ")");
    // Zeroed so that a second call does not tell the same count again.
    seen.left_out = 0;
  }
  return lines;
}

std::unique_ptr<ErrorSink> MakeHostErrorSink(std::function<void()> on_report) {
  return std::make_unique<HostErrorSink>(std::move(on_report));
}

}  // namespace vk::runtime
