#include "support/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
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
constexpr std::streamsize kChunk = 256 * 1024;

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
// lines. The line goes in whole or not at all: a write cut short (a full disk) is cut
// back to the file's earlier length, so no torn line is left for the next line to be
// glued onto. 0, or the errno of the failure.
int AppendLine(const std::string& path, const std::string& line) {
  const std::string whole = line + "\r\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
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
  if (::close(fd) != 0 && error == 0) {
    // What reached the file is unknown then (a network file system may say so only
    // now), so the line is taken back.
    error = errno;
    if (::truncate(path.c_str(), before.st_size) != 0) {
      // As above.
    }
  }
  return error;
}

bool IsLongerThanLimit(const std::string& path, int32_t size_in_kib) {
  std::error_code ec;
  const std::uintmax_t length = std::filesystem::file_size(path, ec);
  if (ec) return false;
  const long long limit = static_cast<long long>(size_in_kib) * 1024;
  return limit < 0 || length > static_cast<std::uintmax_t>(limit);
}

// 1-based byte position where the dropped line part starts: a tenth of the limit,
// rounded. A limit below one unit still cuts at the first byte.
std::streamoff CutPosition(int32_t size_in_kib) {
  const long long cut = std::llround(static_cast<double>(size_in_kib) * 1024.0 * 0.1);
  return static_cast<std::streamoff>(cut < 1 ? 1 : cut);
}

// Writes the shortened log into `out`: the "File size reduced" line, then everything
// after the line that holds byte `cut`. True if every read and write succeeded.
bool WriteShortened(std::ifstream& in, std::ofstream& out, std::streamoff cut,
                    const std::string& reduced_line) {
  auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(kChunk));
  in.seekg(cut - 1);
  if (!in) return false;

  // Drop from the cut to the end of its line. A bare LF ends a line as well as CR LF,
  // for files touched by hand; the LF may lie in any later chunk.
  const char* rest = nullptr;
  std::streamsize rest_size = 0;
  while (rest == nullptr) {
    in.read(buffer.get(), kChunk);
    const std::streamsize got = in.gcount();
    if (in.bad()) return false;
    if (got == 0) break;
    const void* lf = std::memchr(buffer.get(), '\n', static_cast<size_t>(got));
    if (lf != nullptr) {
      rest = static_cast<const char*>(lf) + 1;
      rest_size = got - (rest - buffer.get());
    } else if (in.eof()) {
      break;  // the cut lies in the last line, which has no line end
    }
  }

  out.write(reduced_line.data(), static_cast<std::streamsize>(reduced_line.size()));
  if (rest_size > 0) out.write(rest, rest_size);
  if (!out) return false;

  // The remaining lines, byte for byte.
  while (rest != nullptr && !in.eof()) {
    in.read(buffer.get(), kChunk);
    const std::streamsize got = in.gcount();
    if (in.bad()) return false;
    if (got > 0) out.write(buffer.get(), got);
    if (!out) return false;
  }
  out.close();
  return !out.fail();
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

void SchreibeLogZeile(const std::string& text, const std::string& kind, int16_t level,
                      InterfaceStateRecord& r, const std::string&) {
  // Red first and whatever the level, so the sign shows even when the line is lost.
  Quietly([&] {
    if (kind == "E" || kind == "e") Ref(r.LogFileButton).SetBackColor(kErrorButtonColour);
  });
  if (r.LogfileLevel < level) return;
  Quietly([&] {
    const DateTime now = Now();
    const int error =
        AppendLine(r.LogfileName, kind + "; " + LogDateText(now) + "; " + LogTimeText(now) + "; " +
                                      OnOneLine(WithoutLeadingTime(text)));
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
  // leaves the log as it was, instead of deleting it first.
  const std::string temporary = path + ".tmp";
  bool made_temporary = false;
  bool replaced = false;
  int error = 0;
  // The errno of the step that just failed; the streams leave it as the system set it.
  auto failed = [&error] { error = errno != 0 ? errno : EIO; };
  Quietly([&] {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return failed();
    // A link planted at the temporary name would have its target overwritten.
    std::error_code link_error;
    if (std::filesystem::is_symlink(temporary, link_error)) {
      std::filesystem::remove(temporary, link_error);
    }
    errno = 0;
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return failed();
    made_temporary = true;
    const DateTime now = Now();
    const std::string reduced_line =
        "T; " + ShortDateText(now) + "; " + LongTimeText(now) + "; File size reduced\r\n";
    errno = 0;
    if (!WriteShortened(in, out, CutPosition(r.LogfileSize), reduced_line)) return failed();
    in.close();
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    replaced = !ec;
    if (ec) error = ec.value();
  });
  if (made_temporary && !replaced) {
    Quietly([&] {
      std::error_code ec;
      std::filesystem::remove(temporary, ec);
    });
  }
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
