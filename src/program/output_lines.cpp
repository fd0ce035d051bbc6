#include "program/output_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/environment.h"
#include "runtime/alarm_list.h"

namespace vk::host {

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  uintmax_t device = 0, inode = 0;
  if (std::sscanf(journal_stream, "%ju:%ju", &device, &inode) != 2) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == device && static_cast<uintmax_t>(st.st_ino) == inode;
}

std::string OutputLine(const std::string& text, Priority priority, bool to_journal) {
  std::string line;
  line.reserve(text.size() + 3);
  if (to_journal) line += "<" + std::to_string(static_cast<int>(priority)) + ">";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      line += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
      line += ' ';  // U+0080 to U+009F, the control codes some terminals obey as well
      ++i;
    } else {
      line += static_cast<char>(c);
    }
  }
  return line;
}

void PrintDiagnostic(const std::string& text, Priority priority) {
  static const bool to_journal = IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  std::fprintf(stderr, "%s\n", OutputLine(text, priority, to_journal).c_str());
}

void RouteQtMessages() {
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    Priority priority = Priority::Info;
    if (type == QtWarningMsg) priority = Priority::Warning;
    if (type == QtCriticalMsg || type == QtFatalMsg) priority = Priority::Error;
    PrintDiagnostic(message.toStdString(), priority);
  });
}

namespace {

class HostErrorSink : public ErrorSink {
 public:
  explicit HostErrorSink(std::function<void()> on_report) : on_report_(std::move(on_report)) {}
  ~HostErrorSink() override {
    for (const std::string& line : condenser_.Pending()) PrintDiagnostic(line, Priority::Error);
  }
  void ErrMessage(double number, const std::string& description, const std::string& source,
                  const std::string& text, bool first) override {
    const std::string line = condenser_.Line(
        number, description, source, ErrorReportLine(number, description, source, text, first));
    if (!line.empty()) PrintDiagnostic(line, Priority::Error);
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
  Seen& seen =
      seen_[std::string(head) + "\n" + source + "\n" + CauseOfDescription(description, source)];
  // Times are days in a double: a millisecond less is the minute all the same.
  if (seen.told != 0 && (now - seen.told) * 86400 < kMinute - 0.001) {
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
    seen.left_out = 0;
  }
  return lines;
}

std::unique_ptr<ErrorSink> MakeHostErrorSink(std::function<void()> on_report) {
  return std::make_unique<HostErrorSink>(std::move(on_report));
}

}  // namespace vk::host
