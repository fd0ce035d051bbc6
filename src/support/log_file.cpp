#include "support/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/posix_file.h"
#include "support/error_report.h"
#include "support/file_faults.h"

namespace vk {

namespace {

// Pure red, &H0000FF: the operator's sign that the log holds a new error. Kept here
// rather than taken from the display, which itself writes through this file.
constexpr int32_t kErrorButtonColour = 0x0000FF;

// The shortening reads and writes in pieces of this size, so a 32 MB log never sits
// in memory whole.
constexpr size_t kChunk = 256 * 1024;

// Byte offset of the character with 0-based index `n` in a UTF-8 text, or npos if the
// text is shorter. Continuation bytes do not start a character, so a time of day
// behind a multi-byte letter is still counted in characters.
size_t CharacterOffset(const std::string& text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return i;
    ++seen;
  }
  return std::string::npos;
}

bool IsColonAt(const std::string& text, size_t n) {
  size_t at = CharacterOffset(text, n);
  return at != std::string::npos && text[at] == ':';
}

// The status lines may begin with a time of day and a separator ("21:22:05 ...");
// the log line carries its own, so those 9 characters go.
std::string WithoutLeadingTime(const std::string& text) {
  if (!IsColonAt(text, 2) || !IsColonAt(text, 5)) return text;
  size_t rest = CharacterOffset(text, 9);
  return rest == std::string::npos ? std::string() : text.substr(rest);
}

// Opened, appended and closed for each line, so an editor may read the file between
// lines. The log folder may be one that others can write to: the file is taken only as
// a regular file of one name, never through a link or a FIFO (OpenRegularFile). The
// line goes in whole or not at all: a write cut short (a full disk) is cut back to the
// file's earlier length, so no torn line is left for the next line to be glued onto.
// 0, or the errno of the failure.
int AppendLine(const std::string& path, const std::string& line) {
  const std::string whole = line + "\r\n";
  const int fd =
      OpenRegularFile(path, {.access = O_WRONLY | O_APPEND, .create = true, .only_name = true});
  if (fd < 0) return errno;
  struct stat before {};
  if (::fstat(fd, &before) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  size_t done = 0;
  int error = WriteAll(fd, whole, &done) ? 0 : errno;
  if (error != 0 && done > 0 && ::ftruncate(fd, before.st_size) != 0) {
    // Nothing more can be done: the file system takes neither the line nor its removal.
  }
  // A second descriptor of the same open file: what close() reports (a network file
  // system may tell a failed write only then) can still be taken back through it.
  const int keep = error == 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (::close(fd) != 0 && error == 0) {
    error = errno;
    if (keep >= 0 && ::ftruncate(keep, before.st_size) != 0) {
      // As above.
    }
  }
  if (keep >= 0) ::close(keep);
  return error;
}

// Only a regular file counts: a link or a FIFO at the log's name is not shortened
// (the line's own write has told why it is not written).
bool IsLongerThanLimit(const std::string& path, int32_t size_in_kib) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const long long limit = static_cast<long long>(size_in_kib) * 1024;
  return limit < 0 || st.st_size > limit;
}

// 1-based byte position where the dropped line part starts: a tenth of the limit,
// rounded. A limit below one unit still cuts at the first byte.
off_t CutPosition(int32_t size_in_kib) {
  const long long cut = std::llround(static_cast<double>(size_in_kib) * 1024.0 * 0.1);
  return static_cast<off_t>(cut < 1 ? 1 : cut);
}

// Reads up to `size` bytes at `offset`, again after a signal; the count, or -1.
ssize_t ReadAt(int fd, char* buffer, size_t size, off_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, offset);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Writes the shortened log into `out`: the "File size reduced" line, then everything
// after the line that holds byte `cut`. True if every read and write succeeded.
bool WriteShortened(int in, int out, off_t cut, const std::string& reduced_line) {
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  off_t at = cut - 1;

  // Drop from the cut to the end of its line. A bare LF ends a line as well as CR LF,
  // for files touched by hand; the LF may lie in any later chunk. Nothing to read: the
  // cut lies in the last line, which has no line end.
  std::string_view rest;
  bool found = false;
  while (!found) {
    const ssize_t got = ReadAt(in, buffer.get(), kChunk, at);
    if (got < 0) return false;
    if (got == 0) break;
    at += got;
    const auto* lf =
        static_cast<const char*>(std::memchr(buffer.get(), '\n', static_cast<size_t>(got)));
    if (lf != nullptr) {
      found = true;
      rest = std::string_view(lf + 1, static_cast<size_t>(buffer.get() + got - (lf + 1)));
    }
  }
  if (!WriteAll(out, reduced_line) || !WriteAll(out, rest)) return false;

  // The remaining lines, byte for byte.
  while (found) {
    const ssize_t got = ReadAt(in, buffer.get(), kChunk, at);
    if (got < 0) return false;
    if (got == 0) break;
    at += got;
    if (!WriteAll(out, std::string_view(buffer.get(), static_cast<size_t>(got)))) return false;
  }
  return true;
}

// The shortening's "<log>.tmp", made anew with O_EXCL so that nothing planted at the
// name (a link to another file) is ever opened; a left-over one is removed first, once:
// who puts it back at once wins only a failed shortening, told as such.
int MakeShorteningFile(int folder, const std::string& name) {
  for (int round = 0; round < 2; ++round) {
    const int fd =
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
    if (::unlinkat(folder, name.c_str(), 0) != 0) return -1;  // EISDIR for a folder
  }
  errno = EEXIST;
  return -1;
}

// The shortened log takes the old one's owner and group where the process may give
// them (else it is the process's own, as a new log would be) and its permissions.
void KeepOwnerAndMode(int fd, const struct stat& old) {
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
    // Not allowed: the file stays the process's own.
  }
  if (::fchmod(fd, old.st_mode & 0777) != 0) {
    // It keeps the 0600 it was made with.
  }
}

// A text may carry names that came from outside (a notified variable name); a line
// break in it would start a line of its own kind, so breaks become blanks.
std::string OnOneLine(std::string text) {
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

std::function<void(const std::string&)>& LogShortenedObserver() {
  static std::function<void(const std::string&)> observer;
  return observer;
}

}  // namespace

void SetLogShortenedObserver(std::function<void(const std::string& path)> observer) {
  LogShortenedObserver() = std::move(observer);
}

void SchreibeLogZeile(std::string_view text, const std::string& kind, int16_t level,
                      InterfaceStateRecord& r, const Context&) {
  // Red first and whatever the level, so the sign shows even when the line is lost.
  Quietly([&] {
    if (kind == "E" || kind == "e") Ref(r.LogFileButton).SetBackColor(kErrorButtonColour);
  });
  if (r.LogfileLevel < level) return;
  Quietly([&] {
    const DateTime now = Now();
    const int error =
        AppendLine(r.LogfileName, kind + "; " + LogDateText(now) + "; " + LogTimeText(now) + "; " +
                                      OnOneLine(WithoutLeadingTime(std::string(text))));
    // Before Init there is no name yet: those writes fail without a word.
    if (r.LogfileName.empty()) return;
    if (error != 0) {
      NoteFileFault(FileFault::Action::AppendLog, r.LogfileName, error);
    } else {
      NoteFileWorks(FileFault::Action::AppendLog, r.LogfileName);
    }
  });
  Quietly([&] {
    if (IsLongerThanLimit(r.LogfileName, r.LogfileSize)) BegrenzeLogDatei(r, r.LogfileName);
  });
}

void BegrenzeLogDatei(InterfaceStateRecord& r, const std::string& path) {
  // The new content goes to "<log>.tmp" beside the log and replaces it by one rename,
  // and only once it is complete: a temporary file that cannot be made or written
  // leaves the log as it was, instead of deleting it first. Every name is taken
  // relative to the one descriptor of the folder, so a folder others can write to
  // cannot point a step at another file than the one before it.
  const std::string name = NameIn(path);
  const std::string temporary = name + ".tmp";
  int folder = -1;
  int in = -1;
  int out = -1;
  bool made_temporary = false;
  bool replaced = false;
  int error = 0;
  // The errno of the step that just failed.
  auto failed = [&error] { error = errno != 0 ? errno : EIO; };
  Quietly([&] {
    folder = OpenFolder(FolderOf(path));
    if (folder < 0) return failed();
    // Of one name only: the new log takes its place, as good as a write of it.
    in = OpenRegularFile(folder, name, {.access = O_RDONLY, .only_name = true});
    if (in < 0) return failed();
    struct stat log {};
    if (::fstat(in, &log) != 0) return failed();
    out = MakeShorteningFile(folder, temporary);
    if (out < 0) return failed();
    made_temporary = true;
    const DateTime now = Now();
    const std::string reduced_line =
        "T; " + ShortDateText(now) + "; " + LongTimeText(now) + "; File size reduced\r\n";
    errno = 0;
    if (!WriteShortened(in, out, CutPosition(r.LogfileSize), reduced_line)) return failed();
    KeepOwnerAndMode(out, log);
    const int closed = ::close(out);
    out = -1;
    if (closed != 0) return failed();
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) return failed();
    replaced = true;
  });
  for (int fd : {in, out}) {
    if (fd >= 0) ::close(fd);
  }
  if (made_temporary && !replaced) ::unlinkat(folder, temporary.c_str(), 0);
  if (folder >= 0) ::close(folder);
  if (replaced) {
    Quietly([&] {
      if (const auto& observer = LogShortenedObserver()) observer(path);
    });
  }
  if (path.empty()) return;
  Quietly([&] {
    if (error != 0) {
      NoteFileFault(FileFault::Action::ShortenLog, path, error);
    } else if (replaced) {
      NoteFileWorks(FileFault::Action::ShortenLog, path);
    }
  });
}

}  // namespace vk
