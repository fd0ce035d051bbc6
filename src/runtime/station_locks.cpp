#include "runtime/station_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "platform/posix_file.h"

namespace vk::runtime {

namespace {

namespace fs = std::filesystem;

// Descriptors a host keeps for itself beyond its locks: sockets, log and settings files.
constexpr rlim_t kSpareDescriptors = 256;

/// Moves a held descriptor above FD_SETSIZE (the lock goes with the open file);
/// -1 when the limit of open files leaves no room there.
int MovedAboveSelectRange(int fd) {
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, FD_SETSIZE);
  if (high < 0) return -1;
  ::close(fd);
  return high;
}

/// A lock may stay on a low descriptor only in the lower half of the low range.
bool LowDescriptorAllowed(int fd) {
  rlimit limit{};
  rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : FD_SETSIZE;
  return static_cast<rlim_t>(fd) < std::min<rlim_t>(soft, FD_SETSIZE) / 2;
}

}  // namespace

StationLocks::~StationLocks() {
  for (auto& [file, fd] : held_) ::close(fd);
}

StationLocks::Result StationLocks::Lock(const std::string& log_file, std::string& why) {
  const std::string lock_file = log_file + kLockSuffix;
  if (held_.count(lock_file)) return Result::Locked;
  // Beside the log, so in a folder others may write to: only a regular file of one name
  // (its content is replaced below), never through a link or a FIFO.
  int fd = OpenRegularFile(lock_file, {.access = O_RDWR, .create = true, .only_name = true});
  if (fd < 0) {
    why = "cannot make the lock file '" + lock_file + "': " + FileErrorText(errno);
    return Result::NotPossible;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int saved = errno;
    char pid[32] = {};
    ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
    ::close(fd);
    if (saved != EWOULDBLOCK) {
      why = "cannot lock '" + lock_file + "': " + std::strerror(saved);
      return Result::NotPossible;
    }
    std::string holder(pid, n > 0 ? static_cast<size_t>(n) : 0);
    holder = holder.substr(0, holder.find_first_not_of("0123456789"));
    why = "another process" + (holder.empty() ? std::string() : " (pid " + holder + ")") +
          " runs it: its lock file '" + lock_file + "' is held";
    return Result::HeldElsewhere;
  }
  if (int high = MovedAboveSelectRange(fd); high >= 0) {
    fd = high;
  } else if (!LowDescriptorAllowed(fd)) {
    ::close(fd);  // gives the lock back
    why =
        "the limit of open files leaves no descriptor for its lock (raise it with ulimit -n "
        "or LimitNOFILE=)";
    return Result::NotPossible;
  }
  // The holder's process id, for the message of the next one that tries.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  held_.emplace(lock_file, fd);
  return Result::Locked;
}

std::string StationLocks::MakeRoom(size_t stations) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "";
  const rlim_t wanted = FD_SETSIZE + static_cast<rlim_t>(stations) + kSpareDescriptors;
  if (limit.rlim_cur >= wanted) return "";
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  if (raised.rlim_cur > limit.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &raised);
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= wanted) return "";
  return "the limit of open files (" + std::to_string(limit.rlim_cur) + ", at most " +
         std::to_string(limit.rlim_max) + ") is below the " + std::to_string(wanted) + " that " +
         std::to_string(stations) +
         " station locks need; stations beyond what it holds run without a lock";
}

}  // namespace vk::runtime
