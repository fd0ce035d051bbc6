#pragma once

#include <map>
#include <string>

namespace vk::runtime {

/// Files a station writes beside its log: the lock ("<log>.lock", the longest) and
/// the shortening's temporary file ("<log>.tmp").
inline constexpr const char* kLockSuffix = ".lock";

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

}  // namespace vk::runtime
