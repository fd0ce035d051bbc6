#pragma once

#include <map>
#include <string>
#include <vector>

#include "program/host_options.h"

namespace vk::host {

// What a host checks of a station's files before its Init: the log file's name fits
// the file system, a line can be written to it, and no other process runs the station.

/// Files a station writes beside its log: the lock ("<log>.lock", the longest) and
/// the shortening's temporary file ("<log>.tmp").
inline constexpr const char* kLockSuffix = ".lock";

/// "M1:1": how the panel, the event list and the messages name a station.
std::string StationLabel(const StationOption& station);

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

/// The locks of a host's stations, one lock file beside each log, held until the
/// object goes (or the process ends: the system drops the lock then, so a crash leaves
/// no stale lock; the file itself stays).
///
/// Each lock holds a descriptor for the whole run, so thousands of stations would take
/// every low descriptor, and the sockets and files opened later (some libraries still
/// wait with select(), which takes only descriptors below FD_SETSIZE) would fail or
/// overrun. So a held lock moves above FD_SETSIZE; where the limit of open files allows
/// no room there, a lock may take a low descriptor only in the lower half of what the
/// limit allows, and beyond that the station runs unlocked (NotPossible, saying why).
class StationLocks {
 public:
  StationLocks() = default;
  ~StationLocks();
  StationLocks(const StationLocks&) = delete;
  StationLocks& operator=(const StationLocks&) = delete;

  enum class Result { Locked, HeldElsewhere, NotPossible };
  /// Takes the lock of the station whose log is `log_file`. HeldElsewhere: another
  /// process holds it (`why` names it, with its process id when known). NotPossible:
  /// the lock file cannot be made (`why` says why); the station then runs unlocked.
  Result Lock(const std::string& log_file, std::string& why);

  /// Raises the soft limit of open files (up to the hard limit) so that `stations`
  /// locks fit above FD_SETSIZE. Empty when they fit; else a warning naming the limit.
  static std::string MakeRoom(size_t stations);

 private:
  std::map<std::string, int> held_;  // lock file -> descriptor
};

}  // namespace vk::host
