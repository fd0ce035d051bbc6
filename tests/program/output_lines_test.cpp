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

namespace vk::program {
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
      {"\xc2\xa9 2026, cut \xc2", Priority::Info, false, "\xc2\xa9 2026, cut \xc2"},
      {"\x01\x02"
       "end\xc2\x85",
       Priority::Info, false, "  end "},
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

}  // namespace
}  // namespace vk::program
