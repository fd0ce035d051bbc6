/*
 * Turns alarm records into CSV lines and brings them to disk in two ways. WriteCsv exports the
 * kept records in one go through a temporary file, while EventJournal appends a line for each
 * raise, clear and acknowledgement it is told of. Both use CsvHeader and CsvLine, so their columns
 * agree. The journal drops lines until Open has succeeded.
 */
#include "runtime/event_journal.h"

#include "program/output_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/environment.h"
#include "platform/posix_file.h"

namespace vk::runtime {

using program::Priority;

using program::PrintDiagnostic;

// --- CSV ---------------------------------------------------------------------

std::string EventTimeText(DateTime t) {
  CivilTime c = ToCivil(t);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return text;
}

// Quotes only when a comma, quote or line break would upset the columns, and doubles inner quotes:
// a "b" becomes "a ""b""".
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

namespace {

std::string NumberText(double number) {
  char text[32];
  // Whole numbers print without an exponent: 1234567 stays 1234567, where %g would give
  // 1.23457e+06. The limit of 1e15 keeps the digits well inside the buffer; infinities and NaN go
  // to %g.
  if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", number);
  } else {
    std::snprintf(text, sizeof text, "%g", number);
  }
  return text;
}

}  // namespace

std::string CsvHeader() {
  return "Time,Station,Number,Description,Source,Context,End,Event,Alarm,Cause,Count,First,By";
}

// The fields must keep the order of CsvHeader, 13 in each. The End column stays empty while the
// alarm has no clear time.
std::string CsvLine(const AlarmRecord& record, const Languages& languages) {
  const Alarm& a = record.alarm;
  return CsvField(EventTimeText(record.time)) + "," + CsvField(a.station) + "," +
         NumberText(a.number) + "," + CsvField(a.description) + "," +
         CsvField(SourceText(a, languages)) + "," + CsvField(a.context) + "," +
         (a.cleared ? EventTimeText(*a.cleared) : "") + "," + AlarmEventName(record.event) + "," +
         std::to_string(a.id) + "," + CsvField(CauseText(a, languages)) + "," +
         std::to_string(a.count) + "," + EventTimeText(a.first) + "," + CsvField(a.acknowledged_by);
}

bool WriteCsv(const AlarmList& alarms, const Languages& languages, const std::string& path,
              std::string& error) {
  std::string content = CsvHeader() + "\r\n";
  for (const AlarmRecord& r : alarms.records()) content += CsvLine(r, languages) + "\r\n";
  std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // The temporary file lies in the target's own folder because rename() cannot cross file systems.
  // For "alarms.csv" the pattern is "./.alarms.csv.XXXXXX", whose last six characters mkstemp
  // replaces in place.
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    error = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  // mkstemp creates the file for its owner alone, so the mode is widened to let others read the
  // export. The fsync comes before the rename, so that the content is on disk before it takes the
  // target's name.
  bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
  int saved = errno;
  // close() stands on the left of && so that it runs even when an earlier step has failed.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    error = "cannot write '" + path + "': " + std::strerror(saved);
    return false;
  }
  return true;
}

// --- EventJournal ------------------------------------------------------------

int OpenJournalFile(const std::string& path) {
  // It may lie in a folder others can write to (beside the logs): a regular file of one
  // name only, never through a link or a FIFO.
  return OpenRegularFile(path, {.access = O_WRONLY | O_APPEND, .create = true, .only_name = true});
}

EventJournal::~EventJournal() {
  if (fd_ >= 0) ::close(fd_);
}

bool EventJournal::Open(const std::string& path, std::string& error) {
  int fd = OpenJournalFile(path);
  if (fd < 0) {
    error = "cannot write the event file '" + path + "': " + FileErrorText(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "cannot write the event file '" + path + "': " + FileErrorText(errno);
    ::close(fd);
    return false;
  }
  // The old file is closed only now that the new one is open and its size known; a failure above
  // leaves the journal on the old file.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = path;
  // Only an empty file gets the header, so reopening one with lines in it carries on below them.
  if (st.st_size == 0) Write(CsvHeader());
  return true;
}

// Writes all kept records without looking for lines already in the file, so a second call would
// repeat them.
void EventJournal::WriteExisting(const AlarmList& alarms) {
  for (const AlarmRecord& r : alarms.records()) Write(CsvLine(r, languages_));
}

void EventJournal::AlarmChanged(const Alarm& alarm, AlarmList::Change change) {
  switch (change) {
    case AlarmList::Change::Raised:
      // Takes `raised`, not `first`, which keeps the time of the first raise when an alarm rises
      // again.
      Write(CsvLine({alarm.raised, AlarmEvent::Raised, alarm}, languages_));
      break;
    case AlarmList::Change::Cleared:
      // Relies on the list having set `cleared` before it tells of the change; the same holds for
      // `acknowledged` below.
      Write(CsvLine({*alarm.cleared, AlarmEvent::Cleared, alarm}, languages_));
      break;
    case AlarmList::Change::Acknowledged:
      Write(CsvLine({*alarm.acknowledged, AlarmEvent::Acknowledged, alarm}, languages_));
      break;
    default:
      break;  // a repeat, a new description, a drop from the history: no line
  }
}

void EventJournal::Write(const std::string& line) {
  if (fd_ < 0) return;
  // failed_ stays set after the first failure, so a full disk gives one message, not one per
  // event. Later lines are still tried.
  if (!WriteAll(fd_, line + "\r\n") && !failed_) {
    failed_ = true;
    PrintDiagnostic(
        "Varkelon: cannot write the event file '" + path_ + "': " + std::strerror(errno),
        Priority::Error);
  }
}

}  // namespace vk::runtime
