#pragma once

#include <string>

namespace vk::runtime {

// What a host checks of a station's log before its Init: the names of the log file and
// of its lock fit the file system, and a line can be written to the log.

/// Empty when the names of `log_file` and its lock file fit the file system's limit
/// on a file name (asked of its folder; 255 where it cannot be asked); else why not.
std::string NameTooLong(const std::string& log_file);

/// Why no line can be appended to a log file (it need not exist yet).
struct LogProblem {
  enum class Kind {
    None,
    FolderMissing,      // the log folder does not exist
    NotAFolder,         // the log folder's path names something else
    FolderNotWritable,  // a new log file cannot be made in the folder
    FileIsFolder,       // a folder stands where the log file would be
    FileNotWritable,    // the log file exists and cannot be written
  };
  Kind kind = Kind::None;
  std::string path;    // the folder or the file the problem is with
  std::string detail;  // the system's words (strerror), where it gave some
  explicit operator bool() const { return kind != Kind::None; }
  /// "the log folder '/x' does not exist", in English, for standard error.
  std::string Words() const;
  /// The key of its text in the language files ("@Varkelon.Message.LogFolderMissing"),
  /// a text with {path} and {detail} in it.
  std::string Key() const;
};

LogProblem LogFileProblem(const std::string& log_file);

}  // namespace vk::runtime
