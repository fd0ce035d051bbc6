#pragma once

#include <string>

#include "platform/clock.h"
#include "platform/language/languages.h"
#include "runtime/alarm_list.h"

namespace vk::runtime {

// The CSV form of the alarms' records: one line per raise, per clear and per
// acknowledgement (RFC 4180: comma separated, fields with a comma, quote or line
// break in double quotes, quotes doubled, CR LF line ends, UTF-8). The columns:
//   Time          when it happened: the raise, the clear, the acknowledgement
//   Station       "M1:1"; empty for a connection's or the program's own alarm
//   Number        the error number; for a station's alarm its status code
//   Description   the alarm's latest full description
//   Source        who says so: the backend ("Modbus", "MQTT", "Simulation"), or in the
//                 host's language "status code" (a station's) or "program"
//   Context       where: the report's context, the text key of the error line or the
//                 state word, the connection's address, a file or a setting
//   End           when the alarm cleared; empty while it is active
//   Event         raised, cleared or acknowledged
//   Alarm         the alarm's number in this run, the same on all its lines
//   Cause         the cause in the host's language ("PLC not reachable: HOST:PORT")
//   Count         its occurrences so far
//   First         when it was first raised
//   By            who acknowledged it ("user@host"), once someone has
// Times as "2026-12-18 21:22:05". The header is fixed English, so tools can rely
// on it; the first seven columns are those of the earlier event list.

/// "2026-12-18 21:22:05".
std::string EventTimeText(DateTime t);
/// The header line, without its line end.
std::string CsvHeader();
/// One record as a CSV line, without its line end; words in the current language.
std::string CsvLine(const AlarmRecord& record, const Languages& languages);
/// The CSV form of one field.
std::string CsvField(const std::string& text);

/// Writes every record the list keeps, oldest first, to `path`: into a temporary file
/// beside it, renamed over it when complete, so a failure leaves no half file. False
/// with a message in `error`.
bool WriteCsv(const AlarmList& alarms, const Languages& languages, const std::string& path,
              std::string& error);

/// Opens (creates, 0640) the journal file `path` for appending: only a regular file
/// with no other name, never through a final symbolic link, never waiting on a FIFO.
/// The descriptor, or -1 with errno set (FileErrorText words it).
int OpenJournalFile(const std::string& path);

/// The --events journal: a CSV file (header when it is new or empty) that gets one
/// line per raise, clear and acknowledgement as it happens; nothing already written is
/// changed, so the file grows like a log and a reader may follow it. Lines are
/// appended and flushed one by one. `languages` must outlive it.
class EventJournal : public AlarmList::Listener {
 public:
  explicit EventJournal(const Languages& languages) : languages_(languages) {}
  ~EventJournal() override;
  EventJournal(const EventJournal&) = delete;
  EventJournal& operator=(const EventJournal&) = delete;

  /// Opens (creates) `path` for appending. False with a message in `error`.
  bool Open(const std::string& path, std::string& error);
  /// Writes the records already in the list, oldest first (the ones that came before
  /// the journal was opened).
  void WriteExisting(const AlarmList& alarms);
  const std::string& path() const { return path_; }

  void AlarmChanged(const Alarm& alarm, AlarmList::Change change) override;

 private:
  void Write(const std::string& line);
  const Languages& languages_;
  int fd_ = -1;
  std::string path_;
  bool failed_ = false;  // said once on standard error
};

}  // namespace vk::runtime
