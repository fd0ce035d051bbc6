#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"

#include "platform/services.h"

namespace vk::host {

// The hosts' output, one line per event. Under systemd standard output and error go
// to the journal, which reads a line's priority from a "<N>" in front of it.

/// The syslog priorities the hosts use.
enum class Priority { Error = 3, Warning = 4, Info = 6 };

/// True when `fd` is the stream to the journal that systemd described in
/// JOURNAL_STREAM ("DEVICE:INODE", passed as `journal_stream`; null: none).
bool IsJournalStream(int fd, const char* journal_stream);

/// `text` as one line of output: every control character (line breaks, tabs, the
/// escape that starts a terminal's colour code) becomes a blank, since a text may come
/// from outside; for the journal the priority's "<N>" goes first. No line end.
std::string OutputLine(const std::string& text, Priority priority, bool to_journal);

/// Prints one line on standard error (messages of the program itself).
void PrintDiagnostic(const std::string& text, Priority priority);

/// Sends Qt's own messages (warnings of its plugins and sockets) through
/// PrintDiagnostic, warnings as "warning", critical ones as "err".
void RouteQtMessages();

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

}  // namespace vk::host
