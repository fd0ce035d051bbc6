/*
 * Checks whether a station's log file can be written and claims it for this process through a lock
 * file beside it. NameTooLong and LogFileProblem only look and change nothing; a LogProblem then
 * gives its finding as English words or as a message key. StationLocks keeps the descriptor of
 * each lock file open in held_, and the lock lasts as long as that descriptor. The kernel drops it
 * when the process dies, so a lock file left on disk blocks nobody.
 */
#include "common/station_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

namespace vk::host {

namespace {

namespace fs = std::filesystem;

std::string FolderOf(const std::string& file) {
  fs::path folder = fs::path(file).parent_path();
  // A bare file name has an empty parent, which the system calls would not take as the current
  // folder.
  return folder.empty() ? "." : folder.string();
}

}  // namespace

std::string StationLabel(const StationOption& station) {
  return station.designation + ":" + std::to_string(station.number);
}

std::string NameTooLong(const std::string& log_file) {
  long limit = ::pathconf(FolderOf(log_file).c_str(), _PC_NAME_MAX);
  // pathconf gives -1 for a missing folder or when there is no fixed limit.
  if (limit <= 0) limit = NAME_MAX;
  const std::string name = fs::path(log_file).filename().string();
  // The lock file has the longer name, so it decides: with a limit of 255 and a suffix of n bytes,
  // the log file's name may have 255 - n.
  const size_t longest = name.size() + std::strlen(kLockSuffix);
  if (longest <= static_cast<size_t>(limit)) return "";
  return "its log file name would have " + std::to_string(name.size()) +
         " characters (its lock file " + std::to_string(longest) +
         "), over the file system's limit of " + std::to_string(limit) +
         " for a file name; use a shorter designation";
}

LogProblem LogFileProblem(const std::string& log_file) {
  using Kind = LogProblem::Kind;
  const std::string folder = FolderOf(log_file);
  std::error_code ec;
  fs::file_status st = fs::status(folder, ec);
  if (!fs::exists(st)) return {Kind::FolderMissing, folder, ""};
  if (!fs::is_directory(st)) return {Kind::NotAFolder, folder, ""};
  fs::file_status file = fs::status(log_file, ec);
  if (fs::exists(file)) {
    if (fs::is_directory(file)) return {Kind::FileIsFolder, log_file, ""};
    if (::access(log_file.c_str(), W_OK) != 0) {
      return {Kind::FileNotWritable, log_file, std::strerror(errno)};
    }
    return {};
  }
  // The file has still to be created, which takes write and search permission on the folder; for
  // an existing file its own permission was tested above.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return {Kind::FolderNotWritable, folder, std::strerror(errno)};
  }
  return {};
}

std::string LogProblem::Words() const {
  const std::string quoted = "'" + path + "'";
  switch (kind) {
    case Kind::None:
      return "";
    case Kind::FolderMissing:
      return "the log folder " + quoted + " does not exist";
    case Kind::NotAFolder:
      return "the log folder " + quoted + " is not a folder";
    case Kind::FolderNotWritable:
      return "the log folder " + quoted + " cannot be written (" + detail + ")";
    case Kind::FileIsFolder:
      return "a folder stands where the log file " + quoted + " would be";
    case Kind::FileNotWritable:
      return "the log file " + quoted + " cannot be written (" + detail + ")";
  }
  return "";
}

// The key carries neither path nor detail; a caller that shows them takes them from the fields.
std::string LogProblem::Key() const {
  switch (kind) {
    case Kind::None:
      return "";
    case Kind::FolderMissing:
      return "@Varkelon.Message.LogFolderMissing";
    case Kind::NotAFolder:
      return "@Varkelon.Message.LogFolderNotAFolder";
    case Kind::FolderNotWritable:
      return "@Varkelon.Message.LogFolderNotWritable";
    case Kind::FileIsFolder:
      return "@Varkelon.Message.LogFileIsAFolder";
    case Kind::FileNotWritable:
      return "@Varkelon.Message.LogFileNotWritable";
  }
  return "";
}

StationLocks::~StationLocks() {
  // Closing releases the lock. The file stays: unlinking it could let two processes lock different
  // files under one name.
  for (auto& [file, fd] : held_) ::close(fd);
}

StationLocks::Result StationLocks::Lock(const std::string& log_file, std::string& why) {
  const std::string lock_file = log_file + kLockSuffix;
  // flock belongs to the open file, so a second open in this process would collide with its own
  // lock and look like another holder.
  if (held_.count(lock_file)) return Result::Locked;
  // No O_TRUNC: until the lock is ours, the content is the holder's process id, read below.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    why = "cannot make the lock file '" + lock_file + "': " + std::strerror(errno);
    return Result::NotPossible;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // pread and close may change errno, which still has to tell a held lock from a real failure.
    int saved = errno;
    char pid[32] = {};
    ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
    ::close(fd);
    if (saved != EWOULDBLOCK) {
      why = "cannot lock '" + lock_file + "': " + std::strerror(saved);
      return Result::NotPossible;
    }
    std::string holder(pid, n > 0 ? static_cast<size_t>(n) : 0);
    // Keeps the leading digits: "4711\n" gives "4711", and an empty or unread file gives no pid.
    holder = holder.substr(0, holder.find_first_not_of("0123456789"));
    why = "another process" + (holder.empty() ? std::string() : " (pid " + holder + ")") +
          " runs it: its lock file '" + lock_file + "' is held";
    return Result::HeldElsewhere;
  }
  // The holder's process id, for the message of the next one that tries.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, or "99\n" over "12345\n" would leave "45\n" behind. A failure here costs only
  // the pid in the message, not the lock.
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  held_.emplace(lock_file, fd);
  return Result::Locked;
}

}  // namespace vk::host
