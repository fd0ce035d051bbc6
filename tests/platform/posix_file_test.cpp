#include "platform/posix_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace vk {
namespace {

// A pipe that takes no more than its capacity: the write stops part way, and what went
// in is told, as a caller that takes a torn line back needs it.
TEST(PosixFileTest, WriteAllTellsHowMuchWentInBeforeItFailed) {
  int fds[2];
  ASSERT_EQ(0, ::pipe2(fds, O_NONBLOCK | O_CLOEXEC));
  const int capacity = ::fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  const std::string bytes(static_cast<size_t>(capacity) * 4, 'x');
  size_t written = 99;
  errno = 0;
  EXPECT_FALSE(WriteAll(fds[1], bytes, &written));
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_EQ(static_cast<size_t>(capacity), written);
  std::string read(bytes.size(), '\0');
  EXPECT_EQ(capacity, ::read(fds[0], read.data(), read.size()));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(PosixFileTest, WriteAllWritesEveryByteOrSaysWhyNot) {
  int fds[2];
  ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
  size_t written = 0;
  EXPECT_TRUE(WriteAll(fds[1], "line\r\n", &written));
  EXPECT_EQ(6u, written);
  EXPECT_TRUE(WriteAll(fds[1], ""));
  ::close(fds[1]);
  char read[16] = {};
  EXPECT_EQ(6, ::read(fds[0], read, sizeof read));
  EXPECT_STREQ("line\r\n", read);
  ::close(fds[0]);

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  errno = 0;
  EXPECT_FALSE(WriteAll(full, "x", &written));
  EXPECT_EQ(ENOSPC, errno);
  EXPECT_EQ(0u, written);
  ::close(full);
}

}  // namespace
}  // namespace vk
