#include "support/log_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/file_faults.h"
#include "test.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

constexpr int32_t kGrey = 0xC0C0C0;
constexpr int32_t kRed = 0x0000FF;

class LogFileTest : public test::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    r.LogfileName = dir.File("Varkelon-M1_3.log");
    r.LogfileSize = 100;
    r.LogfileLevel = 3;
    r.LogFileButton = &button;
  }

  std::string Log() const { return ReadFile(r.LogfileName); }
  static std::string Prefix(const std::string& kind) { return kind + "; 18:12:2026; 21:22:05; "; }
  std::string ReducedLine() const {
    return "T; " + ShortDateText(clock.now) + "; " + LongTimeText(clock.now) +
           "; File size reduced\r\n";
  }
  // `count` lines "<n> xxx...x" + CR LF, each exactly `length` bytes long.
  static std::string Lines(int first, int count, size_t length) {
    std::string all;
    for (int n = first; n < first + count; ++n) {
      std::string line = std::to_string(n) + " ";
      line.resize(length - 2, 'x');
      all += line + "\r\n";
    }
    return all;
  }

  InterfaceStateRecord r;
  test::FakeButton button;
};

TEST_F(LogFileTest, WritesKindDateTimeAndTextAsOneCrLfLineAppended) {
  // Given a log holding one line, should append each line as kind; date; time; text + CR LF.
  WriteFile(r.LogfileName, "old\r\n");
  SchreibeLogZeile("Verbindung hergestellt", "K", 1, r, "Varkelon");
  SchreibeLogZeile("Reset", "S", 0, r, "Varkelon");
  EXPECT_EQ("old\r\n" + Prefix("K") + "Verbindung hergestellt\r\n" + Prefix("S") + "Reset\r\n",
            Log());
  EXPECT_TRUE(reports.empty());
}

TEST_F(LogFileTest, CreatesTheFileWithTheFirstLine) {
  // Given no log file yet, should create it with the line written.
  SchreibeLogZeile("######################## START #########################", "T", 0, r, "");
  EXPECT_EQ(Prefix("T") + "######################## START #########################\r\n", Log());
}

TEST_F(LogFileTest, WritesOnlyLinesWhoseLevelIsNotAboveTheSetting) {
  // Given log levels and line levels, should write exactly the lines not above the setting.
  static const struct {
    int16_t setting, level;
    bool written;
  } cases[] = {
      {0, 0, true}, {0, 1, false}, {1, 1, true},  {1, 2, false},
      {2, 2, true}, {3, 3, true},  {3, 4, false}, {0, -1, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    fs::remove(r.LogfileName);
    r.LogfileLevel = cases[i].setting;
    SchreibeLogZeile("text", "K", cases[i].level, r, "");
    EXPECT_EQ(cases[i].written ? Prefix("K") + "text\r\n" : "", Log()) << "case " << i;
    EXPECT_EQ(cases[i].written, fs::exists(r.LogfileName)) << "case " << i;
  }
}

TEST_F(LogFileTest, ErrorKindTurnsTheButtonRedEvenWhenTheLevelStopsTheLine) {
  // Given kinds at a level above the setting, should turn the button red for E and e only.
  static const struct {
    const char* kind;
    bool red;
  } cases[] = {
      {"E", true}, {"e", true}, {"K", false}, {"T", false}, {"S", false}, {"EE", false},
  };
  r.LogfileLevel = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    button.back = kGrey;
    SchreibeLogZeile("Fehler", cases[i].kind, 1, r, "");
    EXPECT_EQ(cases[i].red ? kRed : kGrey, button.back) << "case " << i;
  }
  EXPECT_FALSE(fs::exists(r.LogfileName));
}

TEST_F(LogFileTest, LowerCaseErrorKindIsWrittenAsPassed) {
  // Given the kind "e", should write the letter as passed and turn the button red.
  SchreibeLogZeile("Fehler", "e", 0, r, "");
  EXPECT_EQ(Prefix("e") + "Fehler\r\n", Log());
  EXPECT_EQ(kRed, button.back);
}

TEST_F(LogFileTest, MissingFolderLosesTheLineSilentlyButStillTurnsRed) {
  // Given a log in a folder that does not exist, should create nothing, report nothing,
  // and still turn the button red.
  const fs::path missing = dir.path / "missing";
  r.LogfileName = (missing / "Varkelon-M1_3.log").string();
  r.LogfileSize = 1;
  SchreibeLogZeile("Fehler", "E", 0, r, "");
  BegrenzeLogDatei(r, r.LogfileName);
  EXPECT_EQ(kRed, button.back);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(reports.empty());
}

TEST_F(LogFileTest, RecordBeforeInitFailsSilently) {
  // Given an empty record (no file name, no button), should neither throw nor report.
  InterfaceStateRecord empty;
  EXPECT_NO_THROW(SchreibeLogZeile("Fehler", "E", 0, empty, ""));
  EXPECT_NO_THROW(BegrenzeLogDatei(empty, empty.LogfileName));
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST_F(LogFileTest, MissingButtonStillWritesTheLine) {
  // Given no log-file button, should still write the error line and report nothing.
  r.LogFileButton = nullptr;
  SchreibeLogZeile("Fehler", "E", 0, r, "");
  EXPECT_EQ(Prefix("E") + "Fehler\r\n", Log());
  EXPECT_TRUE(reports.empty());
}

TEST_F(LogFileTest, DropsALeadingTimeOfDayByTheThirdAndSixthCharacters) {
  // Given texts with and without a leading time, should drop the first 9 characters
  // exactly when the 3rd and 6th are ":".
  static const struct {
    const char* text;
    const char* logged;
  } cases[] = {
      {"21:22:05 Verbindung hergestellt", "Verbindung hergestellt"},
      {"21:22:05-Daten", "Daten"},
      {"ab:cd:efgh", "h"},                    // whatever the characters are
      {"21:22:05 21:22:05 x", "21:22:05 x"},  // only once
      {"12:00", "12:00"},                     // no 6th character
      {"12:34:56", ""},                       // 9 or fewer such characters
      {"12:34:567", ""},
      {"1:22:05 x", "1:22:05 x"},    // 3rd character is not ":"
      {"12:345:6 x", "12:345:6 x"},  // 6th character is not ":"
      {"", ""},
      {"\xC3\xA4"
       "1:23:45 x",
       "x"},  // counted in characters, not bytes
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    fs::remove(r.LogfileName);
    SchreibeLogZeile(cases[i].text, "K", 1, r, "");
    EXPECT_EQ(Prefix("K") + cases[i].logged + "\r\n", Log()) << "case " << i;
  }
}

TEST_F(LogFileTest, EmptyTextEndsTheLineWithTheSeparator) {
  // Given an empty text, should write a line ending in "; " before CR LF.
  SchreibeLogZeile("", "T", 0, r, "");
  EXPECT_EQ("T; 18:12:2026; 21:22:05; \r\n", Log());
}

TEST_F(LogFileTest, ShortensAtTheLineHoldingTheCutWhenTheFileReaches1025Bytes) {
  // Given a 1 KiB limit and 950 bytes, should shorten once a 75-byte line makes 1025:
  // bytes 1-101 and the rest of the line holding byte 102 go, the reduced line comes first.
  r.LogfileSize = 1;
  WriteFile(r.LogfileName, Lines(1, 19, 50));  // byte 102 is the 2nd byte of line 3
  const std::string text(48, 'k');
  SchreibeLogZeile(text, "K", 1, r, "");
  EXPECT_EQ(ReducedLine() + Lines(4, 16, 50) + Prefix("K") + text + "\r\n", Log());
  EXPECT_FALSE(fs::exists(r.LogfileName + ".tmp"));
}

TEST_F(LogFileTest, FileOfExactlyTheLimitIsNotShortened) {
  // Given a 1 KiB limit, should leave a file of exactly 1024 bytes as it is.
  r.LogfileSize = 1;
  const std::string before = Lines(1, 19, 50);
  WriteFile(r.LogfileName, before);
  const std::string text(47, 'k');
  SchreibeLogZeile(text, "K", 1, r, "");
  EXPECT_EQ(1024u, fs::file_size(r.LogfileName));
  EXPECT_EQ(before + Prefix("K") + text + "\r\n", Log());
}

TEST_F(LogFileTest, CutDropsTheWholeLineWhenItFallsOnALineStartAndOnlyTheEndOnALineEnd) {
  // Given lines of 101, 102 and 103 bytes, byte 102 is a line's first byte, its LF or its
  // CR: should drop line 2 whole in the first case and keep it in the others.
  static const struct {
    size_t length;
    int first_kept;
  } cases[] = {{101, 3}, {102, 2}, {103, 2}};
  r.LogfileSize = 1;
  for (size_t i = 0; i < std::size(cases); ++i) {
    WriteFile(r.LogfileName, Lines(1, 12, cases[i].length));
    BegrenzeLogDatei(r, r.LogfileName);
    EXPECT_EQ(ReducedLine() + Lines(cases[i].first_kept, 13 - cases[i].first_kept, cases[i].length),
              Log())
        << "case " << i;
  }
}

TEST_F(LogFileTest, CutWithinTheLastLineLeavesOnlyTheReducedLine) {
  // Given a cut that falls within the last line, with and without a final CR LF, should
  // leave only the reduced line.
  r.LogfileSize = 1;
  for (const std::string end : {"\r\n", ""}) {
    WriteFile(r.LogfileName, "first\r\n" + std::string(300, 'z') + end);
    BegrenzeLogDatei(r, r.LogfileName);
    EXPECT_EQ(ReducedLine(), Log()) << "end size " << end.size();
  }
}

TEST_F(LogFileTest, CopiesTheRestUnchangedIncludingAMissingFinalLineEndAndBareLfs) {
  // Given lines ending in a bare LF and a last line without a line end, should find the
  // cut line's end at the LF and copy every later byte unchanged.
  r.LogfileSize = 1;
  const std::string tail = "next\nhand\r\nedited\rline\nlast without end";
  WriteFile(r.LogfileName, std::string(100, 'a') + "\n" + std::string(50, 'b') + "\n" + tail);
  BegrenzeLogDatei(r, r.LogfileName);
  EXPECT_EQ(ReducedLine() + tail, Log());
}

TEST_F(LogFileTest, FindsTheCutLinesEndInALaterChunk) {
  // Given a cut line whose LF lies at or around a border of the file's reading pieces
  // (multiples of 64 KiB), or many pieces on, and a tail of several pieces, should drop
  // exactly up to that LF and copy the tail.
  const std::string tail = Lines(1, 12000, 80);  // 960 000 bytes
  static const size_t lf_offsets[] = {0, 1, 65535, 65536, 262143, 262144, 262145, 524288, 700001};
  r.LogfileSize = 1;  // reading starts at offset 101
  for (size_t offset : lf_offsets) {
    std::string content(101 + offset, 'c');
    content += '\n';
    WriteFile(r.LogfileName, content + tail);
    BegrenzeLogDatei(r, r.LogfileName);
    EXPECT_EQ(ReducedLine() + tail, Log()) << "LF at " << offset;
  }
}

TEST_F(LogFileTest, OverwritesAStaleTemporaryFileAndRemovesIt) {
  // Given a left-over "<log>.tmp" file, should overwrite it and leave none behind.
  r.LogfileSize = 1;
  WriteFile(r.LogfileName + ".tmp", "stale content that must not survive\r\n");
  WriteFile(r.LogfileName, Lines(1, 21, 50));
  BegrenzeLogDatei(r, r.LogfileName);
  EXPECT_EQ(ReducedLine() + Lines(4, 18, 50), Log());
  EXPECT_FALSE(fs::exists(r.LogfileName + ".tmp"));
}

TEST_F(LogFileTest, KeepsTheLogWhenTheTemporaryFileCannotBeCreated) {
  // Given a folder standing where "<log>.tmp" would go, should leave the log as it was
  // (with the new line appended), keep the folder and report nothing.
  r.LogfileSize = 1;
  const std::string before = Lines(1, 40, 50);
  WriteFile(r.LogfileName, before);
  fs::create_directory(r.LogfileName + ".tmp");
  BegrenzeLogDatei(r, r.LogfileName);
  EXPECT_EQ(before, Log());
  SchreibeLogZeile("Fehler", "E", 0, r, "");
  EXPECT_EQ(before + Prefix("E") + "Fehler\r\n", Log());
  EXPECT_TRUE(fs::is_directory(r.LogfileName + ".tmp"));
  EXPECT_EQ(kRed, button.back);
  EXPECT_TRUE(reports.empty());
}

TEST_F(LogFileTest, KeepsTheLogWhenItCannotBeRead) {
  // Given a folder standing at the log's name, should create no temporary file.
  r.LogfileSize = 1;
  fs::create_directory(r.LogfileName);
  SchreibeLogZeile("Fehler", "E", 0, r, "");
  BegrenzeLogDatei(r, r.LogfileName);
  EXPECT_TRUE(fs::is_directory(r.LogfileName));
  EXPECT_FALSE(fs::exists(r.LogfileName + ".tmp"));
  EXPECT_TRUE(reports.empty());
}

TEST_F(LogFileTest, RepeatedShorteningKeepsTheFileNearTheLimit) {
  // Given many lines under a 2 KiB limit, should keep the file at or below the limit plus
  // one line, with the reduced line first.
  r.LogfileSize = 2;
  const std::string text(40, 'w');
  for (int i = 0; i < 500; ++i) {
    SchreibeLogZeile(text, "K", 1, r, "");
    EXPECT_LE(fs::file_size(r.LogfileName), 2048u + Prefix("K").size() + text.size() + 2);
  }
  EXPECT_EQ(0u, Log().rfind(ReducedLine(), 0));
  EXPECT_EQ(Prefix("K") + text + "\r\n", test::ReadLines(r.LogfileName).back() + "\r\n");
}

TEST_F(LogFileTest, CutPositionIsTheRoundedTenthOfTheLimit) {
  // Given a 2 KiB limit, the cut is byte 205 (204.8 rounded, not cut off to 204): a
  // line starting at byte 205 goes whole, while a line holding byte 205 as its CR or LF
  // stays.
  static const struct {
    const char* what;
    size_t length;
    int first_kept;
  } cases[] = {
      {"line 3 starts at byte 205, line 2 ends at 204", 102, 4},
      {"line 4 starts at byte 205, line 3 ends at 204", 68, 5},
      {"byte 205 is line 5's LF", 41, 6},
      {"byte 205 is line 2's CR", 103, 3},
  };
  r.LogfileSize = 2;
  for (const auto& c : cases) {
    const int count = static_cast<int>(3000 / c.length);
    WriteFile(r.LogfileName, Lines(1, count, c.length));
    BegrenzeLogDatei(r, r.LogfileName);
    EXPECT_EQ(ReducedLine() + Lines(c.first_kept, count + 1 - c.first_kept, c.length), Log())
        << c.what;
  }
}

TEST_F(LogFileTest, WritingPastATwoKibLimitCutsAtByte205) {
  // Given a 2 KiB log of 102-byte lines and one more line, should drop lines 1 to 3,
  // the third starting exactly at the cut.
  r.LogfileSize = 2;
  const std::string before = Lines(1, 20, 102) + std::string(6, 'p') + "\r\n";  // 2048 bytes
  WriteFile(r.LogfileName, before);
  const std::string text(20, 'k');
  SchreibeLogZeile(text, "K", 1, r, "");
  EXPECT_EQ(ReducedLine() + Lines(4, 17, 102) + std::string(6, 'p') + "\r\n" + Prefix("K") + text +
                "\r\n",
            Log());
}

}  // namespace
}  // namespace vk

namespace vk::test {
namespace {

// Given a text with line breaks (a name from outside), should still write one line.
TEST(LogFileOneLineTest, LineBreaksInATextBecomeBlanks) {
  TempDir dir;
  InterfaceStateRecord r;
  r.LogfileName = dir.File("x.log");
  r.LogfileSize = 100;
  r.LogfileLevel = 3;
  FakeClock clock;
  Env().clock = &clock;
  SchreibeLogZeile("C:name\r\nE; 18:12:2026; 21:22:05; forged", "T", 3, r, "ctx");
  EXPECT_EQ((std::vector<std::string>{
                "T; 18:12:2026; 21:22:05; C:name  E; 18:12:2026; 21:22:05; forged"}),
            ReadLines(r.LogfileName));
}

// Given a link planted at the temporary file's name, the shortening should not write
// through it.
TEST(LogFileOneLineTest, ShorteningDoesNotFollowALinkAtTheTemporaryName) {
  TempDir dir;
  FakeClock clock;
  Env().clock = &clock;
  InterfaceStateRecord r;
  r.LogfileName = dir.File("x.log");
  r.LogfileSize = 1;
  r.LogfileLevel = 0;
  const std::string target = dir.File("precious.txt");
  WriteFile(target, "keep me");
  std::filesystem::create_symlink(target, r.LogfileName + ".tmp");
  for (int i = 0; i < 60; ++i) SchreibeLogZeile("line " + std::to_string(i), "T", 0, r, "");
  EXPECT_EQ("keep me", ReadFile(target));
  EXPECT_LE(std::filesystem::file_size(r.LogfileName), 1024u + 64u);
}

}  // namespace
}  // namespace vk::test

namespace vk {
namespace {

using test::ReadFile;
using test::WriteFile;

// The checks of a log file that has been through faults: whole lines, each ending in
// CR LF, none of them glued onto another.
void ExpectWholeLines(const std::string& log, const std::vector<std::string>& texts) {
  const std::string content = ReadFile(log);
  std::string expected;
  for (const std::string& t : texts) expected += "K; 18:12:2026; 21:22:05; " + t + "\r\n";
  EXPECT_EQ(expected, content);
}

class LogFileFaultTest : public test::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    r.LogfileSize = 100;
    r.LogfileLevel = 3;
  }
  void Write(const std::string& text) { SchreibeLogZeile(text, "K", 1, r, ""); }

  InterfaceStateRecord r;
};

// Given a full disk (a small tmpfs), every line should go in whole or not at all, even
// one that only partly fits; the fault should be told once, not per line; and once there
// is room the log should go on with whole lines and say so once.
TEST_F(LogFileFaultTest, FullDiskTakesWholeLinesOnlyAndIsToldOnce) {
  std::string why;
  if (!test::OwnMounts(why)) GTEST_SKIP() << why;
  const std::string disk = dir.File("disk");
  test::ScopedMount mount = test::ScopedMount::Tmpfs(disk, "64k");
  ASSERT_TRUE(mount.ok());
  r.LogfileName = disk + "/Varkelon-M1_3.log";
  // Two lines of 2038 bytes: the next line crosses into a page the disk has not got, so
  // only its first 20 bytes would fit.
  std::vector<std::string> texts = {std::string(2038 - 27, 'a'), std::string(2038 - 27, 'b')};
  for (const std::string& t : texts) Write(t);
  ASSERT_EQ(4076u, std::filesystem::file_size(r.LogfileName));
  ASSERT_TRUE(test::FillUp(disk));

  for (int i = 0; i < 20; ++i) Write("lost line " + std::to_string(i));
  ExpectWholeLines(r.LogfileName, texts);
  ASSERT_EQ(1u, file_faults.size());
  EXPECT_EQ(FileFault::Action::AppendLog, file_faults[0].action);
  EXPECT_EQ(r.LogfileName, file_faults[0].file);
  EXPECT_EQ(ENOSPC, file_faults[0].error);
  EXPECT_EQ("cannot append to the log file '" + r.LogfileName +
                "': No space left on device; its lines are lost until it can be written",
            file_faults[0].Text());

  std::filesystem::remove(disk + "/filler");
  for (const char* t : {"room again", "and on"}) {
    Write(t);
    texts.push_back(t);
  }
  ExpectWholeLines(r.LogfileName, texts);
  ASSERT_EQ(2u, file_faults.size());
  EXPECT_EQ(0, file_faults[1].error);
  EXPECT_EQ("the log file '" + r.LogfileName + "' is written again", file_faults[1].Text());
  EXPECT_TRUE(reports.empty());
}

// Given the log folder removed while lines are written and then made again, the lines in
// between should be lost with one report, and the log should start again whole in the new
// folder, told once.
TEST_F(LogFileFaultTest, RemovedFolderIsToldOnceAndTheLogResumesWhenItIsBack) {
  const std::string folder = dir.File("log");
  std::filesystem::create_directory(folder);
  r.LogfileName = folder + "/Varkelon-M1_3.log";
  Write("before");
  std::filesystem::remove_all(folder);
  for (int i = 0; i < 10; ++i) Write("lost");
  EXPECT_FALSE(std::filesystem::exists(folder));
  ASSERT_EQ(1u, file_faults.size());
  EXPECT_EQ(ENOENT, file_faults[0].error);

  std::filesystem::create_directory(folder);
  Write("after");
  Write("and on");
  ExpectWholeLines(r.LogfileName, {"after", "and on"});
  ASSERT_EQ(2u, file_faults.size());
  EXPECT_EQ(0, file_faults[1].error);
}

// Given faults with different causes one after another (no folder, then a folder in the
// file's place), each cause should be told once; two logs failing are told once each.
TEST_F(LogFileFaultTest, EachCauseAndEachFileIsToldOnce) {
  r.LogfileName = dir.File("missing/a.log");
  InterfaceStateRecord other;
  other.LogfileName = dir.File("missing/b.log");
  other.LogfileSize = 100;
  other.LogfileLevel = 3;
  for (int i = 0; i < 3; ++i) {
    Write("x");
    SchreibeLogZeile("y", "K", 1, other, "");
  }
  std::filesystem::create_directories(dir.File("missing/a.log"));
  for (int i = 0; i < 3; ++i) Write("x");
  std::vector<std::pair<std::string, int>> told;
  for (const FileFault& f : file_faults) told.emplace_back(f.file, f.error);
  EXPECT_EQ((std::vector<std::pair<std::string, int>>{
                {r.LogfileName, ENOENT}, {other.LogfileName, ENOENT}, {r.LogfileName, EISDIR}}),
            told);
}

// Given a shortening that cannot make its temporary file, the log should stay whole and
// the fault be told once over many lines; when it can again, the log is shortened and
// that is told once.
TEST_F(LogFileFaultTest, ShorteningThatCannotBeMadeIsToldOnce) {
  r.LogfileName = dir.File("Varkelon-M1_3.log");
  r.LogfileSize = 1;
  fs::create_directory(r.LogfileName + ".tmp");
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) {
    texts.push_back("line " + std::to_string(i) + std::string(40, '.'));
    Write(texts.back());
  }
  ExpectWholeLines(r.LogfileName, texts);
  ASSERT_EQ(1u, file_faults.size());
  EXPECT_EQ(FileFault::Action::ShortenLog, file_faults[0].action);
  EXPECT_EQ(EISDIR, file_faults[0].error);

  fs::remove(r.LogfileName + ".tmp");
  Write("shortened now");
  const std::vector<std::string> lines = test::ReadLines(r.LogfileName);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::string::npos, lines.front().find("; File size reduced")) << lines.front();
  EXPECT_EQ("K; 18:12:2026; 21:22:05; shortened now", lines.back());
  ASSERT_EQ(2u, file_faults.size());
  EXPECT_EQ("the log file '" + r.LogfileName + "' is shortened again", file_faults[1].Text());
  EXPECT_TRUE(reports.empty());
}

// Given a failure a host has told already in words of its own, the first failing line
// should not tell it again, but a later cause and the end should be told.
TEST_F(LogFileFaultTest, AFaultTheHostHasToldIsNotToldAgain) {
  r.LogfileName = dir.File("missing/x.log");
  NoteFileFaultTold(FileFault::Action::AppendLog, r.LogfileName);
  Write("lost");
  Write("lost");
  EXPECT_TRUE(file_faults.empty());
  std::filesystem::create_directories(r.LogfileName);  // now a folder at the file's name
  Write("lost");
  ASSERT_EQ(1u, file_faults.size());
  EXPECT_EQ(EISDIR, file_faults[0].error);
  std::filesystem::remove(r.LogfileName);
  Write("kept");
  ASSERT_EQ(2u, file_faults.size());
  EXPECT_EQ(0, file_faults[1].error);
}

// Given a hook that throws, the log writer should go on as if it were not there.
TEST_F(LogFileFaultTest, AFailingHookCannotStopTheLogWriter) {
  Env().file_fault = [](const FileFault&) { throw std::runtime_error("hook failed"); };
  r.LogfileName = dir.File("missing/x.log");
  EXPECT_NO_THROW(Write("lost"));
  r.LogfileName = dir.File("x.log");
  EXPECT_NO_THROW(Write("kept"));
  ExpectWholeLines(r.LogfileName, {"kept"});
}

TEST_F(LogFileTest, TellsTheObserverOfEveryShorteningThatReplacedTheLog) {
  // Given an observer, should tell it the log's path once per shortening that replaced
  // the log, and not when the log had to stay as it was (a folder at "<log>.tmp").
  std::vector<std::string> told;
  SetLogShortenedObserver([&told](const std::string& path) { told.push_back(path); });
  r.LogfileSize = 1;
  WriteFile(r.LogfileName, Lines(1, 19, 50));
  SchreibeLogZeile(std::string(48, 'k'), "K", 1, r, "");
  EXPECT_EQ(std::vector<std::string>{r.LogfileName}, told);
  SchreibeLogZeile("short", "K", 1, r, "");  // below the limit again: no shortening
  EXPECT_EQ(1u, told.size());

  fs::create_directory(r.LogfileName + ".tmp");
  WriteFile(r.LogfileName, Lines(1, 40, 50));
  BegrenzeLogDatei(r, r.LogfileName);
  EXPECT_EQ(1u, told.size());
  SetLogShortenedObserver(nullptr);
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

// A log folder that others can write to (a technicians' group folder, mode 0777 without
// the sticky bit, where the kernel guards no link): root writes the log, the user
// "nobody" plants things in the folder. Root's own file beside it must never be touched.
class LogFileSharedFolderTest : public test::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the attacks of another user";
    shared = dir.File("shared");
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::all);
    victim = dir.File("root-only");
    WriteFile(victim, kSecret);
    ASSERT_EQ(0, ::chmod(victim.c_str(), 0600));
    r.LogfileName = shared + "/Varkelon-M1_1.log";
    r.LogfileSize = 100;
    r.LogfileLevel = 3;
  }

  void ExpectVictimUntouched() {
    EXPECT_EQ(kSecret, ReadFile(victim));
    struct stat st {};
    ASSERT_EQ(0, ::stat(victim.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
  }

  static constexpr const char* kSecret = "root:only:secret\n";
  std::string shared, victim;
  InterfaceStateRecord r;
};

// Given a link to root's file, a FIFO or a second name of root's file planted at the log's
// name, lines should go nowhere but be lost (the writer returning at once, not waiting on
// the FIFO), told once with what was found; once the thing is gone the log is written
// again, as a new file of mode 0640.
TEST_F(LogFileSharedFolderTest, APlantedLinkFifoOrSecondNameIsRefusedAndToldOnce) {
  static const struct {
    const char* name;
    bool as_nobody;  // a second name of root's file needs root (protected_hardlinks)
    int error;
    const char* words;
  } cases[] = {
      {"link", true, ELOOP, "it is a symbolic link, which is not followed"},
      {"fifo", true, ENXIO, "it is not a regular file"},
      {"hard link", false, EMLINK, "it has other names (hard links)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file_faults.clear();
    ForgetFileFaults();
    const std::string log = r.LogfileName, target = victim;
    const std::string kind = c.name;
    auto plant = [log, target, kind] {
      if (kind == "link") return ::symlink(target.c_str(), log.c_str());
      if (kind == "fifo") return ::mkfifo(log.c_str(), 0666);
      return ::link(target.c_str(), log.c_str());
    };
    if (c.as_nobody) {
      ASSERT_EQ(0, test::RunAsNobody(plant));
    } else {
      ASSERT_EQ(0, plant());
    }
    ::alarm(20);  // a writer that waits on the FIFO ends the test instead of hanging it
    for (int i = 0; i < 5; ++i) SchreibeLogZeile("line " + std::to_string(i), "E", 0, r, "");
    ::alarm(0);
    ExpectVictimUntouched();
    ASSERT_EQ(1u, file_faults.size());
    EXPECT_EQ(FileFault::Action::AppendLog, file_faults[0].action);
    EXPECT_EQ(c.error, file_faults[0].error);
    EXPECT_NE(std::string::npos, file_faults[0].Text().find(c.words)) << file_faults[0].Text();

    ASSERT_EQ(0, ::unlink(log.c_str()));
    SchreibeLogZeile("back", "E", 0, r, "");
    EXPECT_EQ(1u, test::ReadLines(log).size());
    struct stat st {};
    ASSERT_EQ(0, ::lstat(log.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    ASSERT_EQ(2u, file_faults.size());
    EXPECT_EQ(0, file_faults[1].error);
    ASSERT_EQ(0, ::unlink(log.c_str()));
  }
}

// Given a user who plants "<log>.tmp" -> root's file again and again while the log is
// shortened on nearly every line (LogfileSize 1), root's file should stay as it was and
// the log should hold only whole lines of its own. (Who may write the folder may also
// put a link at the log's own name, which the writer then refuses: the log is read only
// while it is a file.) Bounded: 3 s of lines, the attacker at most 10 s.
TEST_F(LogFileSharedFolderTest, TheShorteningNeverWritesThroughALinkPlantedInARace) {
  r.LogfileSize = 1;
  r.LogfileLevel = 0;
  const std::string temporary = r.LogfileName + ".tmp", target = victim;
  test::NobodyProcess attacker([temporary, target] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      ::unlink(temporary.c_str());
      ::symlink(target.c_str(), temporary.c_str());
    }
    return 0;
  });
  ASSERT_TRUE(attacker.started());
  int shortened = 0;
  SetLogShortenedObserver([&shortened](const std::string&) { ++shortened; });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < end; ++i) {
    SchreibeLogZeile("line " + std::to_string(i) + std::string(40, '.'), "T", 0, r, "");
  }
  SetLogShortenedObserver(nullptr);
  attacker.Stop();
  ExpectVictimUntouched();
  EXPECT_GT(shortened, 0) << "the race was never run";
  struct stat st {};
  ASSERT_EQ(0, ::lstat(r.LogfileName.c_str(), &st));
  if (!S_ISREG(st.st_mode)) return;
  for (const std::string& line : test::ReadLines(r.LogfileName)) {
    EXPECT_TRUE(line.rfind("T; ", 0) == 0) << line;
  }
}

// Given a log of another user with its own mode, under a umask that takes nothing away, a
// new log should be 0640 and a shortened one should keep the old owner and mode.
TEST_F(LogFileSharedFolderTest, NewLogsAre0640AndShortenedOnesKeepOwnerAndMode) {
  const mode_t umask_before = ::umask(0);
  SchreibeLogZeile("first", "E", 0, r, "");
  struct stat st {};
  ASSERT_EQ(0, ::stat(r.LogfileName.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);

  ASSERT_EQ(0, ::chown(r.LogfileName.c_str(), 65534, 65534));
  ASSERT_EQ(0, ::chmod(r.LogfileName.c_str(), 0664));
  r.LogfileSize = 1;
  for (int i = 0; i < 40; ++i) SchreibeLogZeile(std::string(40, 'x'), "E", 0, r, "");
  ::umask(umask_before);
  ASSERT_EQ(0u, ReadFile(r.LogfileName).find("T; ")) << "not shortened";
  ASSERT_EQ(0, ::stat(r.LogfileName.c_str(), &st));
  EXPECT_EQ(65534u, st.st_uid);
  EXPECT_EQ(65534u, st.st_gid);
  EXPECT_EQ(0664u, st.st_mode & 07777);
}

}  // namespace
}  // namespace vk
