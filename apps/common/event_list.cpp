/*
 * Keeps a bounded list of events in memory and writes it as CSV, either as a whole file or as a
 * growing journal. A new row is appended to a deque, the oldest row making room when the list is
 * full, and listeners are called before and after each of these steps. The deque runs oldest first
 * while callers count from the newest, so positions are mirrored on the way in and out. The
 * journal is one such listener and turns additions and ends into appended lines.
 */
#include "common/event_list.h"

#include "common/output_lines.h"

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

namespace vk::host {

EventList::EventList(size_t capacity) : capacity_(std::max(capacity, kMinimumRows)) {}

uint64_t EventList::Add(EventRow row) {
  if (rows_.size() >= capacity_) {
    // The oldest row has the highest index seen from outside: with 1000 rows it is 999. Listeners
    // hear this while the row is still there and get DroppedOldest once it has gone.
    for (Listener* l : listeners_) l->BeforeDropOldest(rows_.size() - 1);
    rows_.pop_front();
    for (Listener* l : listeners_) l->DroppedOldest();
  }
  // Overwrites an id set by the caller. Ids rise strictly and are not used again, which the binary
  // search in IndexOf depends on.
  row.id = next_id_++;
  if (row.time == 0) row.time = Now();
  for (Listener* l : listeners_) l->BeforeAdd();
  rows_.push_back(std::move(row));
  for (Listener* l : listeners_) l->Added(rows_.back());
  return rows_.back().id;
}

size_t EventList::IndexOf(uint64_t id) const {
  // Ids rise with the position, so the row of an id is found by a binary search.
  auto it = std::lower_bound(rows_.begin(), rows_.end(), id,
                             [](const EventRow& r, uint64_t wanted) { return r.id < wanted; });
  // The search stops at the first id not below the wanted one, so a dropped id lands on a later
  // row and fails the comparison.
  if (it == rows_.end() || it->id != id) return rows_.size();
  // Mirrors the deque position. With ids 5, 6 and 7 held, id 5 is at offset 0 and gets index 3 - 1
  // - 0 = 2.
  return rows_.size() - 1 - static_cast<size_t>(it - rows_.begin());
}

bool EventList::End(uint64_t id, DateTime end) {
  size_t index = IndexOf(id);
  if (index >= rows_.size()) return false;
  EventRow& row = rows_[rows_.size() - 1 - index];
  // The first end time stands, and listeners hear of an end once per row.
  if (row.end) return false;
  row.end = end;
  for (Listener* l : listeners_) l->Ended(row, index);
  return true;
}

// The pointer stays good until its own row is dropped: adding at the back or removing at the front
// of a deque leaves references to the other rows valid.
const EventRow* EventList::Find(uint64_t id) const {
  size_t index = IndexOf(id);
  return index < rows_.size() ? &at(index) : nullptr;
}

void EventList::AddListener(Listener* listener) { listeners_.push_back(listener); }

void EventList::RemoveListener(Listener* listener) {
  // Removes every registration of the listener and does nothing when there is none, so callers
  // need not check first.
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

// --- CSV ---------------------------------------------------------------------

std::string EventTimeText(DateTime t) {
  CivilTime c = ToCivil(t);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return text;
}

std::string CsvField(const std::string& text) {
  // Most text passes unchanged. A field such as say "hi" has its quotes doubled and becomes "say
  // ""hi""".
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
  // %g keeps six significant digits, so 1234567 would become 1.23457e+06; whole numbers take %.0f
  // to keep all their digits. The limit of 1e15 also keeps the text well inside the buffer. A
  // value such as 2.5 goes through %g.
  if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 1e15) {
    std::snprintf(text, sizeof text, "%.0f", number);
  } else {
    std::snprintf(text, sizeof text, "%g", number);
  }
  return text;
}

}  // namespace

std::string CsvHeader() { return "Time,Station,Number,Description,Source,Context,End"; }

std::string CsvLine(const EventRow& row) {
  // Number and End go in unquoted. For the number this relies on LC_NUMERIC having a decimal
  // point, since a decimal comma would split the column.
  return CsvField(EventTimeText(row.time)) + "," + CsvField(row.station) + "," +
         NumberText(row.number) + "," + CsvField(row.description) + "," + CsvField(row.source) +
         "," + CsvField(row.context) + "," + (row.end ? EventTimeText(*row.end) : "");
}

bool WriteCsv(const EventList& events, const std::string& path, std::string& error) {
  std::string content = CsvHeader() + "\r\n";
  // The index is tested before it is decremented, so the loop takes row 0 last and ends without
  // going below zero in an unsigned type.
  for (size_t i = events.size(); i-- > 0;) content += CsvLine(events.at(i)) + "\r\n";
  std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  // mkstemp fills in the X characters in place, so temp then holds the real name.
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    error = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  // mkstemp creates the file for its owner alone, hence the wider mode. The data is synced before
  // the rename, so the final name does not come to stand for content still unwritten.
  bool ok = ::fchmod(fd, 0644) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
  int saved = errno;
  // close stands first so that the descriptor is released even when an earlier step failed.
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
  // The former file is let go only after the new one has opened and been examined, so a failed
  // Open leaves the journal on the file it had.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = path;
  if (st.st_size == 0) Write(CsvHeader());
  return true;
}

void EventJournal::WriteExisting(const EventList& events) {
  for (size_t i = events.size(); i-- > 0;) Write(CsvLine(events.at(i)));
}

void EventJournal::Added(const EventRow& row) { Write(CsvLine(row)); }

void EventJournal::Ended(const EventRow& row, size_t) { Write(CsvLine(row)); }

void EventJournal::Write(const std::string& line) {
  if (fd_ < 0) return;
  // Later lines are still attempted after a failure; only the message is held back.
  if (!WriteAll(fd_, line + "\r\n") && !failed_) {
    failed_ = true;
    PrintDiagnostic(
        "Varkelon: cannot write the event file '" + path_ + "': " + std::strerror(errno),
        Priority::Error);
  }
}

}  // namespace vk::host
