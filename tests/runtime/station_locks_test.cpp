#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/station_locks.h"
#include "test.h"

namespace vk::runtime {
namespace {

/// Sets the soft and hard limit of open files of this test's process (ctest runs
/// each case in a process of its own).
void SetOpenFileLimit(rlim_t soft, rlim_t hard) {
  rlimit limit{soft, hard};
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
}

TEST(StationLocksTest, LocksLiveAboveTheSelectRangeSoTheLowDescriptorsStayFree) {
  // Given a soft limit below what 300 locks need and a hard limit with room, the locks
  // should raise the soft limit and take no descriptor below FD_SETSIZE: the next file
  // opened still gets a low one.
  SetOpenFileLimit(256, FD_SETSIZE + 2048);
  test::TempDir dir;
  EXPECT_EQ("", StationLocks::MakeRoom(300));
  StationLocks locks;
  for (int i = 0; i < 300; ++i) {
    std::string why;
    ASSERT_EQ(StationLocks::Result::Locked,
              locks.Lock(dir.File("s" + std::to_string(i) + ".log"), why))
        << i << ": " << why;
  }
  int next = ::dup(0);
  EXPECT_LT(next, 16);
  ::close(next);
}

TEST(StationLocksTest, ALimitWithoutRoomLocksOnlyTheLowerHalfAndSaysWhy) {
  // Given a hard limit of 100 open files, MakeRoom should warn with the numbers, the
  // locks should stop at half the low descriptors, and the stations beyond should be
  // told why they run unlocked, while a lock refused that way is not held.
  SetOpenFileLimit(100, 100);
  test::TempDir dir;
  std::string warning = StationLocks::MakeRoom(80);
  EXPECT_NE(std::string::npos, warning.find("the limit of open files (100, at most 100)"))
      << warning;
  StationLocks locks;
  int locked = 0;
  std::string why;
  for (int i = 0; i < 80; ++i) {
    if (locks.Lock(dir.File("s" + std::to_string(i) + ".log"), why) ==
        StationLocks::Result::Locked) {
      ++locked;
    }
  }
  EXPECT_GT(locked, 30);
  EXPECT_LT(locked, 50);
  EXPECT_NE(std::string::npos, why.find("leaves no descriptor for its lock")) << why;
  int fd = ::open(dir.File("s79.log.lock").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, ::flock(fd, LOCK_EX | LOCK_NB)) << "a refused lock is still held";
  ::close(fd);
}

}  // namespace
}  // namespace vk::runtime
