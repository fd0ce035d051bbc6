/*
 * Points the process's standard error at a temporary file that passes for the journal's stream,
 * then reads back what Qt's messages left there.
 */
#include "program/qt/qt_messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QtGlobal>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/environment.h"

#include "test.h"

namespace vk::program {
namespace {

TEST(OutputLineTest, QtMessagesGoToStandardErrorWithTheirPriority) {
  // Given standard error on the journal's stream, Qt's warnings and critical messages
  // should arrive there as one line each with "<4>" and "<3>".
  test::TempDir dir;
  const std::string path = dir.File("stderr.txt");
  test::WriteFile(path, "");
  int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  struct stat st {};
  ASSERT_EQ(0, fstat(file, &st));
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
  // Text buffered earlier must go to the old target, not into the file compared below.
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  RouteQtMessages();
  qWarning("a plugin is missing");
  // The inner line break must arrive as a blank, or the rest would become a second line without a
  // priority.
  qCritical("a socket\nfailed");
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  // The handler is process-wide; null brings back Qt's default for later tests.
  qInstallMessageHandler(nullptr);
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_EQ("<4>a plugin is missing\n<3>a socket failed\n", test::ReadFile(path));
}

}  // namespace
}  // namespace vk::program
