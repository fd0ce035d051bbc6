#include "program/output_lines.h"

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

namespace vk::host {
namespace {

TEST(OutputLineTest, MakesOneLineWithoutControlCodesAndThePriorityForTheJournal) {
  // Given texts with line breaks, tabs, a terminal's colour code and a C1 control, the
  // line should hold blanks in their place, keep other UTF-8 letters, and start with
  // "<N>" only for the journal.
  static const struct {
    const char* text;
    Priority priority;
    bool journal;
    const char* line;
  } cases[] = {
      {"[M1] comm: ready", Priority::Info, false, "[M1] comm: ready"},
      {"[M1] comm: ready", Priority::Info, true, "<6>[M1] comm: ready"},
      {"[M1] error: #4: gone", Priority::Error, true, "<3>[M1] error: #4: gone"},
      {"warning: no texts", Priority::Warning, true, "<4>warning: no texts"},
      {"two\nlines\r\nhere", Priority::Info, false, "two lines  here"},
      {"\x1b[31mred\x1b[0m", Priority::Error, false, " [31mred [0m"},
      {"tab\there\x7f", Priority::Info, false, "tab here "},
      {"c1 \xc2\x9b"
       "31m",
       Priority::Info, false, "c1  31m"},
      {"Prüfstation ß", Priority::Info, true, "<6>Prüfstation ß"},
      {"", Priority::Info, false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.line, OutputLine(c.text, c.priority, c.journal)) << c.text;
  }
}

TEST(OutputLineTest, KnowsTheJournalStreamByItsDeviceAndInode) {
  // Given a file and JOURNAL_STREAM texts, only its own "DEVICE:INODE" should name it.
  test::TempDir dir;
  test::WriteFile(dir.File("out.txt"), "");
  int fd = ::open(dir.File("out.txt").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(0, fstat(fd, &st));
  const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  EXPECT_TRUE(IsJournalStream(fd, own.c_str()));
  EXPECT_FALSE(IsJournalStream(fd, other.c_str()));
  EXPECT_FALSE(IsJournalStream(fd, nullptr));
  EXPECT_FALSE(IsJournalStream(fd, ""));
  EXPECT_FALSE(IsJournalStream(fd, "journal"));
  EXPECT_FALSE(IsJournalStream(-1, own.c_str()));
  ::close(fd);
}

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
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  RouteQtMessages();
  qWarning("a plugin is missing");
  qCritical("a socket\nfailed");
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  qInstallMessageHandler(nullptr);
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_EQ("<4>a plugin is missing\n<3>a socket failed\n", test::ReadFile(path));
}

TEST(ReportCondenserTest, OneLineAMinutePerCauseWithTheCountOfTheRest) {
  // Given reports of two causes, the same cause on other variables and stations, the
  // table of what each report prints: the first of a cause, then nothing for a minute,
  // then a line with how many were left out; what is left out at the end is told.
  test::FakeClock clock;
  const DateTime t0 = clock.now;
  static const struct {
    int at;  // seconds after the start
    const char* description;
    const char* printed;  // "" for nothing
  } cases[] = {
      {0, "PLC read failed: A", "A"},
      {10, "PLC read failed: B", ""},
      {20, "Type mismatch", "Type mismatch"},
      {59, "PLC read failed: A", ""},
      {60, "PLC read failed: C", "C (and 2 more like it since 21:22:05)"},
      {70, "PLC read failed: D", ""},
      {80, "Type mismatch", "Type mismatch"},
  };
  ReportCondenser condenser;
  for (const auto& c : cases) {
    const std::string description = c.description;
    const std::string line =
        description.rfind("PLC", 0) == 0 ? description.substr(17) : description;
    EXPECT_EQ(condenser.Line(1006, description, "Simulation", line, t0 + c.at / 86400.0), c.printed)
        << c.at;
  }
  EXPECT_EQ(condenser.Pending(),
            std::vector<std::string>{"(1 more like it since 21:23:05, the last: D)"});
  EXPECT_TRUE(condenser.Pending().empty()) << "told once";
}

TEST(ReportCondenserTest, TheHostsSinkCountsEveryReportAndPrintsTheFirst) {
  // Given the host's sink and three reports of one cause within a minute, the metrics'
  // count should see three, standard error one line, and the rest when the sink goes.
  test::FakeClock clock;
  Clock* previous = Env().clock;
  Env().clock = &clock;
  int reports = 0;
  ::testing::internal::CaptureStderr();
  {
    std::unique_ptr<ErrorSink> sink = MakeHostErrorSink([&reports] { ++reports; });
    for (const char* name : {"A", "B", "C"}) {
      sink->ErrMessage(
          1101, std::string("PLC not reachable: 127.0.0.1:1502: refused (read of ") + name + ")",
          "Modbus", "###U:### ###B:true### ###F:0###Varkelon.Timer_Timer", false);
    }
    EXPECT_EQ(reports, 3);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  Env().clock = previous;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_EQ(
      err.rfind("error 1101 (PLC not reachable: 127.0.0.1:1502: refused (read of A)) from Modbus",
                0),
      0u)
      << err;
  EXPECT_NE(err.find("(2 more like it since 21:22:05, the last: error 1101"), std::string::npos)
      << err;
}

}  // namespace
}  // namespace vk::host
