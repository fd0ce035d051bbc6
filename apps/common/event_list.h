#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace vk::host {

/// One row of a host's event list.
struct EventRow {
  enum class Kind {
    RunTimeError,  // a run-time error report of a control (the error report's five values)
    ErrorLine,     // a new fault on a station's error line
    Host,          // a host's own message: a log that cannot be written, an editor that
                   // cannot start, a setting that cannot be stored, a bad language file
  };
  uint64_t id = 0;  // rising from 1 in the order the rows came
  Kind kind = Kind::Host;
  DateTime time = 0;    // local date and time (Now())
  std::string station;  // "M1:1"; empty when the row concerns no one station
  double number = 0;    // the error number, or the error line's number; 0 for most host rows
  std::string description;
  std::string source;           // the error's source; for the other kinds the list's word for it
  std::string context;          // where: the report's context, the error line's text key, a file
  std::optional<DateTime> end;  // error-line rows: when the station was back in order
};

/// The event list of a host: what a technician needs to see when each fault started
/// and ended. Rows come newest first (at(0) is the newest); at least kMinimumRows are
/// kept, `capacity` in all (beyond it the oldest row goes). Nothing clears it.
///
/// Listeners hear of every change, for a view (the panel's table), a journal file
/// (--events) or a status page. Everything runs on the host's UI thread.
class EventList {
 public:
  static constexpr size_t kMinimumRows = 1000;
  static constexpr size_t kDefaultCapacity = 10000;

  /// Told of each change, around it, so a Qt model can announce it. Indexes are
  /// positions in the list at the moment of the call (0 the newest).
  struct Listener {
    virtual ~Listener() = default;
    virtual void BeforeAdd() {}
    virtual void Added(const EventRow&) {}
    virtual void BeforeDropOldest(size_t /*index*/) {}
    virtual void DroppedOldest() {}
    virtual void Ended(const EventRow&, size_t /*index*/) {}
  };

  /// `capacity` below kMinimumRows counts as kMinimumRows.
  explicit EventList(size_t capacity = kDefaultCapacity);
  EventList(const EventList&) = delete;
  EventList& operator=(const EventList&) = delete;

  /// Puts `row` on top, with the next id and, when its time is 0, the time Now().
  /// Returns its id.
  uint64_t Add(EventRow row);
  /// Sets the end time of row `id`; false when it is gone or has ended already.
  bool End(uint64_t id, DateTime end);

  size_t size() const { return rows_.size(); }
  size_t capacity() const { return capacity_; }
  /// Row `index`, 0 the newest.
  const EventRow& at(size_t index) const { return rows_[rows_.size() - 1 - index]; }
  /// The row of `id`, or null when it has gone.
  const EventRow* Find(uint64_t id) const;

  /// `listener` must outlive the list or be removed first.
  void AddListener(Listener* listener);
  void RemoveListener(Listener* listener);

 private:
  size_t IndexOf(uint64_t id) const;  // size() when gone
  std::deque<EventRow> rows_;         // oldest first
  size_t capacity_;
  uint64_t next_id_ = 1;
  std::vector<Listener*> listeners_;
};

// The CSV form of the rows (RFC 4180: comma separated, fields with a comma, quote or
// line break in double quotes, quotes doubled, CR LF line ends, UTF-8). The columns:
// Time, Station, Number, Description, Source, Context, End; times as
// "2026-12-18 21:22:05". The header is fixed English, so tools can rely on it.

/// "2026-12-18 21:22:05".
std::string EventTimeText(DateTime t);
/// The header line, without its line end.
std::string CsvHeader();
/// One row as a CSV line, without its line end.
std::string CsvLine(const EventRow& row);
/// The CSV form of one field.
std::string CsvField(const std::string& text);

/// Writes the whole list, oldest row first, to `path`: into a temporary file beside
/// it, renamed over it when complete, so a failure leaves no half file. False with a
/// message in `error`.
bool WriteCsv(const EventList& events, const std::string& path, std::string& error);

/// Opens (creates, 0640) the journal file `path` for appending: only a regular file
/// with no other name, never through a final symbolic link, never waiting on a FIFO.
/// The descriptor, or -1 with errno set (FileErrorText words it).
int OpenJournalFile(const std::string& path);

/// The --events journal: a CSV file (header when it is new or empty) that gets one
/// line per row as it comes, and the row once more, with its end time, when it ends;
/// nothing already written is changed, so the file grows like a log and a reader
/// may follow it. Lines are appended and flushed one by one.
class EventJournal : public EventList::Listener {
 public:
  EventJournal() = default;
  ~EventJournal() override;
  EventJournal(const EventJournal&) = delete;
  EventJournal& operator=(const EventJournal&) = delete;

  /// Opens (creates) `path` for appending. False with a message in `error`.
  bool Open(const std::string& path, std::string& error);
  /// Writes the rows already in the list, oldest first (the ones that came before
  /// the journal was opened).
  void WriteExisting(const EventList& events);
  const std::string& path() const { return path_; }

  void Added(const EventRow& row) override;
  void Ended(const EventRow& row, size_t index) override;

 private:
  void Write(const std::string& line);
  int fd_ = -1;
  std::string path_;
  bool failed_ = false;  // said once on standard error
};

}  // namespace vk::host
