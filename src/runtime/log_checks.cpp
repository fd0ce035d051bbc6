/*
 * Tests a log file's path without creating or changing anything. NameTooLong measures the file
 * name against the limit of its folder; LogFileProblem looks at the folder first, then at the file
 * if there is one, and returns the first obstacle it meets. The resulting LogProblem carries a
 * kind, a path and the system's words, from which Words builds an English sentence and Key picks
 * the text key.
 */
#include "runtime/log_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "platform/posix_file.h"
#include "runtime/station_locks.h"

namespace vk::runtime {

namespace fs = std::filesystem;

std::string NameTooLong(const std::string& log_file) {
  long limit = ::pathconf(FolderOf(log_file).c_str(), _PC_NAME_MAX);
  // pathconf gives -1 when it fails or the folder has no fixed limit; both cases fall back to
  // NAME_MAX.
  if (limit <= 0) limit = NAME_MAX;
  const std::string name = fs::path(log_file).filename().string();
  // The lock file has the longer name, so it decides: with a limit of 255 and a suffix of 5, a
  // name of 250 characters passes and 251 fails.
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
  // Follows symbolic links, so a link to a folder counts as a folder; the error code overload
  // reports failure without throwing.
  fs::file_status st = fs::status(folder, ec);
  if (!fs::exists(st)) return {Kind::FolderMissing, folder, ""};
  if (!fs::is_directory(st)) return {Kind::NotAFolder, folder, ""};
  struct stat file {};
  // lstat looks at the link itself, so a symbolic link is refused below even if its target is a
  // writable file.
  if (::lstat(log_file.c_str(), &file) == 0) {
    if (S_ISDIR(file.st_mode)) return {Kind::FileIsFolder, log_file, ""};
    // What the log writer refuses (OpenRegularFile), said before the first line.
    const int refused = S_ISLNK(file.st_mode)    ? ELOOP
                        : !S_ISREG(file.st_mode) ? ENXIO
                        : file.st_nlink > 1      ? EMLINK
                                                 : 0;
    if (refused != 0) return {Kind::FileNotWritable, log_file, FileErrorText(refused)};
    if (::access(log_file.c_str(), W_OK) != 0) {
      return {Kind::FileNotWritable, log_file, std::strerror(errno)};
    }
    return {};
  }
  // Reached when lstat found no file: making a new entry takes write and search permission on the
  // folder.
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

}  // namespace vk::runtime
