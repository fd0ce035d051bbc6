#include "support/settings.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/file_faults.h"
#include "test.h"

namespace vk {
namespace {

using test::ReadFile;
using test::WriteFile;

class SettingsTest : public test::CoreTest {
 protected:
  std::string ini = dir.File("DI_Varkelon.ini");
  std::string missing_folder = dir.File("no-such-folder/DI_Varkelon.ini");

  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

struct ThrowingBox : MessageBox {
  int calls = 0;
  void ShowOk(const std::string&) override {
    ++calls;
    throw test::FakeFailure("box failed");
  }
};

struct ReadCase {
  const char* name;
  std::string content;
  const char* key;
  int32_t number;      // profile::GetInt with fallback -1
  std::string string;  // LoadIniString
};

std::vector<ReadCase> ReadCases() {
  const std::string long_garbage(100 * 1024, 'x');
  const std::string long_value(100 * 1024, 'v');
  return {
      {"plain", "[General]\nA=12\n", "A", 12, "12"},
      {"section and key ignore case", "[GENERAL]\nlogfilesize=12\n", "LogFileSize", 12, "12"},
      {"first key wins", "[General]\nA=1\na=2\n", "A", 1, "1"},
      {"first section wins", "[General]\nA=1\n[general]\nA=2\nB=3\n", "A", 1, "1"},
      {"a key only in a later duplicate section is not seen", "[General]\nA=1\n[general]\nB=3\n",
       "B", -1, ""},
      {"blanks around names and values", "  [ General ]  \n  A  =  7  \n", "A", 7, "7"},
      {"tabs count as blanks", "[General]\n\tA\t=\t9\t\n", "A", 9, "9"},
      {"inner blanks kept", "[General]\nA = a  b \n", "A", 0, "a  b"},
      {"double quotes removed", "[General]\nA=\" x \"\n", "A", 0, " x "},
      {"single quotes removed", "[General]\nA='12'\n", "A", 12, "12"},
      {"mismatched quotes kept", "[General]\nA=\"12'\n", "A", 0, "\"12'"},
      {"a lone quote is kept", "[General]\nA=\"\n", "A", 0, "\""},
      {"an equals sign in the value", "[General]\nA=b=c\n", "A", 0, "b=c"},
      {"leading digits count", "[General]\nA=12abc\n", "A", 12, "12abc"},
      {"a non-number reads 0", "[General]\nA=abc\n", "A", 0, "abc"},
      {"negative", "[General]\nA=-5\n", "A", -5, "-5"},
      {"plus sign", "[General]\nA=+7\n", "A", 7, "+7"},
      {"a sign alone", "[General]\nA=-\n", "A", 0, "-"},
      {"65535 stays 32-bit", "[General]\nA=65535\n", "A", 65535, "65535"},
      {"empty value", "[General]\nA=\n", "A", -1, ""},
      {"garbage lines skipped", "[General]\nstray text\n=5\n[broken\n]\x01\x02\nA=4\n", "A", 4,
       "4"},
      {"comments are no keys", "[General]\n;A=1\n#A=2\nA=3\n", "A", 3, "3"},
      {"text after the section's bracket", "[General] ; main\nA=1\n", "A", 1, "1"},
      {"no final newline", "[General]\nA=5", "A", 5, "5"},
      {"CR LF line ends", "[General]\r\nA=6\r\nB=x\r\n", "A", 6, "6"},
      {"byte order mark", "\xEF\xBB\xBF[General]\nA=1\n", "A", 1, "1"},
      {"key above any section", "A=1\n[General]\nB=2\n", "A", -1, ""},
      {"missing section", "[Other]\nA=1\n", "A", -1, ""},
      {"missing key", "[General]\nB=1\n", "A", -1, ""},
      {"empty file", "", "A", -1, ""},
      {"long garbage line", "[General]\n" + long_garbage + "\nA=8\n" + long_garbage, "A", 8, "8"},
      {"long value cut to 254", "[General]\nA=" + long_value + "\n", "A", 0, std::string(254, 'v')},
  };
}

// Given files of many shapes, reads should find what the Windows profile functions find.
TEST_F(SettingsTest, ReadsEntriesLikeTheProfileFunctions) {
  for (const ReadCase& c : ReadCases()) {
    WriteFile(ini, c.content);
    EXPECT_EQ(c.number, profile::GetInt("General", c.key, -1, ini)) << c.name;
    EXPECT_EQ(c.string, LoadIniString("General", c.key, ini, false)) << c.name;
  }
  EXPECT_TRUE(message_box.shown.empty());
  EXPECT_TRUE(reports.empty());
}

// Given blanks around the requested names, reads should still match the entry.
TEST_F(SettingsTest, TrimsTheRequestedNames) {
  WriteFile(ini, "[General]\nA=3\n");
  EXPECT_EQ(3, profile::GetInt(" General ", " A ", -1, ini));
  EXPECT_EQ(-1, profile::GetInt("", "A", -1, ini));
  EXPECT_EQ(-1, profile::GetInt("General", "", -1, ini));
}

// Given stored integers beyond 16 bits, LoadIniInteger should keep their low 16 bits.
TEST_F(SettingsTest, LoadIniIntegerKeepsTheLow16Bits) {
  static const struct {
    const char* stored;
    int16_t read;
  } cases[] = {
      {"65535", -1},     {"40000", -25536}, {"-5", -5}, {"32767", 32767},
      {"32768", -32768}, {"70000", 4464},   {"-1", -1}, {"0", 0},
      {"4294967297", 1}, {"12abc", 12},     {"abc", 0},
  };
  for (const auto& c : cases) {
    WriteFile(ini, std::string("[General]\nLogfileSize=") + c.stored + "\n");
    EXPECT_EQ(c.read, LoadIniInteger("General", "LogfileSize", ini, false)) << c.stored;
  }
  EXPECT_TRUE(message_box.shown.empty());
}

// Given no file, no folder or a folder in the file's place, reads should give the missing
// results and show nothing while the flag is false.
TEST_F(SettingsTest, MissingFileReadsAsMissingEntry) {
  std::filesystem::create_directory(dir.File("a-folder.ini"));
  for (const std::string& file : {ini, missing_folder, dir.File("a-folder.ini")}) {
    EXPECT_EQ(-1, LoadIniInteger("General", "LogfileSize", file, false)) << file;
    EXPECT_EQ("", LoadIniString("General", "LogfilePath", file, false)) << file;
  }
  EXPECT_TRUE(message_box.shown.empty());
  EXPECT_TRUE(reports.empty());
}

// Given the report-missing flag, a missing entry should show the exact not-found text.
TEST_F(SettingsTest, ReportsMissingEntriesWithTheExactText) {
  EXPECT_EQ(-1, LoadIniInteger("General", "LogfileSize", ini, true));
  EXPECT_EQ("", LoadIniString("General", "LogfilePath", ini, true));
  EXPECT_EQ(std::vector<std::string>(
                {"File '" + ini + "' or Section [General] or Entry 'LogfileSize' not found",
                 "File '" + ini + "' or Section [General] or Entry 'LogfilePath' not found"}),
            message_box.shown);
}

// Given the flag, a stored 65535 or an empty string should be reported like a missing
// entry, and present entries should not be reported.
TEST_F(SettingsTest, ReportsWhatCannotBeToldFromMissing) {
  WriteFile(ini, "[General]\nA=65535\nB=\nC=5\nD=x\n");
  EXPECT_EQ(-1, LoadIniInteger("General", "A", ini, true));
  EXPECT_EQ("", LoadIniString("General", "B", ini, true));
  EXPECT_EQ(5, LoadIniInteger("General", "C", ini, true));
  EXPECT_EQ("x", LoadIniString("General", "D", ini, true));
  EXPECT_EQ(
      std::vector<std::string>({"File '" + ini + "' or Section [General] or Entry 'A' not found",
                                "File '" + ini + "' or Section [General] or Entry 'B' not found"}),
      message_box.shown);
}

// Given values around the buffer size, LoadIniString should return at most 254 characters.
TEST_F(SettingsTest, StringsAreCutTo254Characters) {
  for (size_t length : {253u, 254u, 255u, 300u}) {
    std::string value;
    for (size_t i = 0; i < length; ++i) value += static_cast<char>('a' + i % 26);
    WriteFile(ini, "[General]\nLogfilePath=" + value + "\n");
    EXPECT_EQ(value.substr(0, 254), LoadIniString("General", "LogfilePath", ini, false)) << length;
  }
}

// Given a missing entry, GetString should copy the default without trailing blanks,
// within the size.
TEST_F(SettingsTest, GetStringCopiesTheTrimmedDefault) {
  std::string out = "old";
  EXPECT_EQ(2, profile::GetString("General", "A", "ab   ", out, 255, ini));
  EXPECT_EQ("ab", out);
  EXPECT_EQ(0, profile::GetString("General", "A", std::string(255, ' '), out, 255, ini));
  EXPECT_EQ("", out);
  EXPECT_EQ(3, profile::GetString("General", "A", "abcdef", out, 4, ini));
  EXPECT_EQ("abc", out);
  EXPECT_EQ(0, profile::GetString("General", "A", "abcdef", out, 1, ini));
  EXPECT_EQ(0, profile::GetString("General", "A", "abcdef", out, 0, ini));
  EXPECT_EQ(0, profile::GetString("General", "A", "abcdef", out, -5, ini));
  EXPECT_EQ("", out);
}

struct WriteCase {
  const char* name;
  std::string before;
  const char* section;
  const char* key;
  const char* value;
  std::string after;
};

// Given files of many shapes, a write should change only its one line and keep the rest.
TEST_F(SettingsTest, WritesOnlyTheOneLine) {
  const std::string long_line(100 * 1024, 'x');
  const WriteCase cases[] = {
      {"new section at the end", "[Other]\nX=1\n", "General", "A", "1",
       "[Other]\nX=1\n\n[General]\nA=1\n"},
      {"new section after blank line", "[Other]\nX=1\n\n", "General", "A", "1",
       "[Other]\nX=1\n\n[General]\nA=1\n"},
      {"new section, no final newline", "[Other]\nX=1", "General", "A", "1",
       "[Other]\nX=1\n\n[General]\nA=1\n"},
      {"new key before the blank lines", "[General]\nX=1\n\n\n[Other]\nY=2\n", "General", "A", "1",
       "[General]\nX=1\nA=1\n\n\n[Other]\nY=2\n"},
      {"new key in the last section", "[General]\nX=1\n", "general", "A", "1",
       "[General]\nX=1\nA=1\n"},
      {"new key, no final newline", "[General]\nX=1", "General", "A", "1", "[General]\nX=1\nA=1\n"},
      {"new key in an empty section", "[General]\n[Other]\nY=1\n", "General", "A", "1",
       "[General]\nA=1\n[Other]\nY=1\n"},
      {"new key after a bare header", "[General]", "General", "A", "1", "[General]\nA=1\n"},
      {"replace keeps comments and the file's key",
       "; top\n[General]\n; note\n  logfileLevel = 1 \nB=x\n", "GENERAL", "LogfileLevel", "3",
       "; top\n[General]\n; note\nlogfileLevel=3\nB=x\n"},
      {"replace keeps CR LF", "[General]\r\nA=1\r\nB=2\r\n", "General", "A", "9",
       "[General]\r\nA=9\r\nB=2\r\n"},
      {"new key keeps CR LF", "[General]\r\nB=2\r\n\r\n[X]\r\n", "General", "A", "9",
       "[General]\r\nB=2\r\nA=9\r\n\r\n[X]\r\n"},
      {"new section keeps CR LF", "[X]\r\nB=2\r\n", "General", "A", "9",
       "[X]\r\nB=2\r\n\r\n[General]\r\nA=9\r\n"},
      {"replace keeps a missing final newline", "[General]\nA=1", "General", "A", "2",
       "[General]\nA=2"},
      {"only the first duplicate key", "[General]\nA=1\nA=2\n", "General", "A", "9",
       "[General]\nA=9\nA=2\n"},
      {"only the first duplicate section", "[General]\nX=1\n[General]\nA=2\n", "General", "A", "9",
       "[General]\nX=1\nA=9\n[General]\nA=2\n"},
      {"garbage and long lines kept", "[General]\n" + long_line + "\nstray\nA=1\n", "General", "A",
       "2", "[General]\n" + long_line + "\nstray\nA=2\n"},
      {"an empty value", "[General]\nA=1\n", "General", "A", "", "[General]\nA=\n"},
      {"same key in another section untouched", "[Other]\nA=1\n[General]\nA=2\n", "General", "A",
       "3", "[Other]\nA=1\n[General]\nA=3\n"},
  };
  for (const WriteCase& c : cases) {
    WriteFile(ini, c.before);
    EXPECT_TRUE(profile::WriteString(c.section, c.key, c.value, ini)) << c.name;
    EXPECT_EQ(c.after, ReadFile(ini)) << c.name;
  }
}

// Given no file, a write should create it with LF line ends and read back.
TEST_F(SettingsTest, CreatesTheFile) {
  EXPECT_TRUE(profile::WriteString("General", "LogfileLevel", "2", ini));
  EXPECT_EQ("[General]\nLogfileLevel=2\n", ReadFile(ini));
  EXPECT_EQ(2, LoadIniInteger("General", "LogfileLevel", ini, false));
}

// Given a missing folder, a write should fail without a crash, a report or a file.
TEST_F(SettingsTest, MissingFolderFailsTheWrite) {
  EXPECT_FALSE(profile::WriteString("General", "A", "1", missing_folder));
  EXPECT_EQ(Value::Int16(0), SaveIni(Value::Int16(3), "General", "A", missing_folder));
  EXPECT_FALSE(std::filesystem::exists(missing_folder));
  EXPECT_TRUE(reports.empty());
}

// Given text that would make new lines, sections or keys, a write should be refused and
// the file kept as it was.
TEST_F(SettingsTest, RefusesWritesThatWouldChangeOtherEntries) {
  const std::string before = "[General]\nA=1\n";
  static const struct {
    const char* section;
    const char* key;
    std::string value;
  } cases[] = {
      {"General", "A", "2\n[Other]\nB=3"},
      {"General", "A", "2\rB=3"},
      {"General", "A", std::string("2\0B", 3)},
      {"General", "A=B", "2"},
      {"General", "", "2"},
      {"General", "  ", "2"},
      {"General", "[A", "2"},
      {"General", ";A", "2"},
      {"General", "A\nB", "2"},
      {"Gen]eral", "A", "2"},
      {"General\n", "A", "2"},
      {"", "A", "2"},
  };
  for (const auto& c : cases) {
    WriteFile(ini, before);
    EXPECT_FALSE(profile::WriteString(c.section, c.key, c.value, ini)) << c.section << "/" << c.key;
    EXPECT_EQ(before, ReadFile(ini)) << c.section << "/" << c.key;
  }
}

// Given a file that cannot be read or a folder that cannot be written, a write should fail
// and leave the file whole.
TEST_F(SettingsTest, FailedWriteKeepsTheFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const std::string before = "[General]\nA=1\n; keep me\n";
  WriteFile(ini, before);
  ::chmod(ini.c_str(), 0);
  EXPECT_FALSE(profile::WriteString("General", "A", "2", ini));
  ::chmod(ini.c_str(), 0644);
  EXPECT_EQ(before, ReadFile(ini));

  ::chmod(dir.path.c_str(), 0555);
  EXPECT_FALSE(profile::WriteString("General", "A", "2", ini));
  ::chmod(dir.path.c_str(), 0755);
  EXPECT_EQ(before, ReadFile(ini));
  EXPECT_EQ(std::vector<std::string>({"DI_Varkelon.ini"}), FolderEntries());
}

// Given a disk that takes no more bytes mid-write, the write should fail and the old file
// stay whole, with no temporary file left.
TEST_F(SettingsTest, WriteCutShortKeepsTheOldFile) {
  const std::string before = "[General]\nLogfilePath=/var/log/varkelon\nLogfileLevel=1\n";
  WriteFile(ini, before);
  struct rlimit old {};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old));
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
  bool written = profile::WriteString("General", "LogfileLevel", "2", ini);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(written);
  EXPECT_EQ(before, ReadFile(ini));
  EXPECT_EQ(std::vector<std::string>({"DI_Varkelon.ini"}), FolderEntries());
}

// Given a folder where the settings file should be, a write should fail and keep it.
TEST_F(SettingsTest, FolderInPlaceOfTheFileFailsTheWrite) {
  std::filesystem::create_directory(ini);
  EXPECT_FALSE(profile::WriteString("General", "A", "1", ini));
  EXPECT_TRUE(std::filesystem::is_directory(ini));
}

// Given several writes, no temporary file should be left beside the settings file.
TEST_F(SettingsTest, LeavesNoTemporaryFiles) {
  EXPECT_TRUE(profile::WriteString("General", "A", "1", ini));
  EXPECT_TRUE(profile::WriteString("General", "B", "2", ini));
  EXPECT_TRUE(profile::WriteString("Other", "A", "3", ini));
  EXPECT_EQ(std::vector<std::string>({"DI_Varkelon.ini"}), FolderEntries());
}

// Given a file with its own permissions, a write should keep them.
TEST_F(SettingsTest, KeepsThePermissions) {
  WriteFile(ini, "[General]\nA=1\n");
  ::chmod(ini.c_str(), 0600);
  EXPECT_TRUE(profile::WriteString("General", "A", "2", ini));
  struct stat st {};
  ASSERT_EQ(0, ::stat(ini.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
}

// Given a settings file that is a symbolic link, a write should update its target and keep
// the link.
TEST_F(SettingsTest, WritesThroughALink) {
  std::string target = dir.File("real.ini");
  WriteFile(target, "[General]\nA=1\n");
  std::filesystem::create_symlink(target, ini);
  EXPECT_TRUE(profile::WriteString("General", "A", "2", ini));
  EXPECT_TRUE(std::filesystem::is_symlink(ini));
  EXPECT_EQ("[General]\nA=2\n", ReadFile(target));
}

// Given values of every kind, SaveIni should write the text of its type rules.
TEST_F(SettingsTest, SaveIniWritesTheTextOfTheValuesKind) {
  static const struct {
    Value value;
    const char* text;
  } cases[] = {
      {Value::Int16(3), "3"},
      {Value::Int16(-3), "-3"},
      {Value::Int32(40000), "40000"},
      {Value::Int32(-2147483647 - 1), "-2147483648"},
      {Value::Byte(255), "255"},
      {Value::Boolean(true), "true"},
      {Value::Boolean(false), "false"},
      {Value::Double(2.5), "2.5"},
      {Value::Double(-0.125), "-0.125"},
      {Value::Double(0.1), "0.1"},
      {Value::Double(2), "2"},
      {Value::Double(-0.0), "0"},
      {Value::Single(0.1f), "0.1"},
      {Value::Single(2.5f), "2.5"},
      {Value::String(" x "), "x"},
      {Value::String("a b"), "a b"},
      {Value::String(""), ""},
  };
  for (const auto& c : cases) {
    std::remove(ini.c_str());
    EXPECT_EQ(Value::Int16(1), SaveIni(c.value, "General", "K", ini)) << c.text;
    EXPECT_EQ(std::string("[General]\nK=") + c.text + "\n", ReadFile(ini)) << c.text;
  }
  EXPECT_TRUE(message_box.shown.empty());
  EXPECT_TRUE(reports.empty());
}

// Given a kind without a text rule, SaveIni should show the message and write an empty
// value.
TEST_F(SettingsTest, SaveIniRefusesOtherKindsWithAMessage) {
  const Value cases[] = {
      Value(),
      Value::OfKind(Value::Kind::Null),
      Value::OfKind(Value::Kind::Currency),
      Value::Date(46009.5),
      Value::OfKind(Value::Kind::Object),
      Value::OfKind(Value::Kind::Error),
      Value::OfKind(Value::Kind::Decimal),
      Value::Int16Array({1, 2}),
  };
  for (const Value& v : cases) {
    WriteFile(ini, "[General]\nK=old\n");
    message_box.shown.clear();
    EXPECT_EQ(Value::Int16(1), SaveIni(v, "General", "K", ini)) << KindName(v.kind());
    EXPECT_EQ("[General]\nK=\n", ReadFile(ini)) << KindName(v.kind());
    EXPECT_EQ(std::vector<std::string>({"Ini Save:  wrong data type"}), message_box.shown)
        << KindName(v.kind());
  }
  EXPECT_TRUE(reports.empty());
}

// Given a message box that fails, each procedure should report under its bare name and go
// on: the reads return their result, SaveIni still writes the empty value.
TEST_F(SettingsTest, FailuresAreReportedUnderTheBareName) {
  ThrowingBox box;
  Env().message_box = &box;
  EXPECT_EQ(-1, LoadIniInteger("General", "A", ini, true));
  EXPECT_EQ("", LoadIniString("General", "A", ini, true));
  EXPECT_EQ(Value::Int16(1), SaveIni(Value::Date(1), "General", "A", ini));
  EXPECT_EQ("[General]\nA=\n", ReadFile(ini));
  ASSERT_EQ(3u, reports.size());
  EXPECT_EQ("###U:### ###B:false### ###F:0###LoadIniInteger", reports[0].text);
  EXPECT_EQ("###U:### ###B:false### ###F:0###LoadIniString", reports[1].text);
  EXPECT_EQ("###U:### ###B:false### ###F:0###SaveIni", reports[2].text);
  EXPECT_EQ(1001, reports[0].number);
  EXPECT_EQ("box failed", reports[0].description);
  EXPECT_EQ("Fake", reports[0].source);
  EXPECT_EQ(3, box.calls);
}

// Given no message box at all, the message should become error 91, reported and contained.
TEST_F(SettingsTest, MissingMessageBoxIsContained) {
  Env().message_box = nullptr;
  EXPECT_EQ(-1, LoadIniInteger("General", "A", ini, true));
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(err::kObjectNotSet, reports[0].number);
  EXPECT_EQ("###U:### ###B:false### ###F:0###LoadIniInteger", reports[0].text);
}

// Given a write by SaveIni, the read procedures should see it at once.
TEST_F(SettingsTest, WrittenEntriesReadBack) {
  WriteFile(ini, "; settings\r\n[General]\r\nLogfilePath=/var/log\r\nLogfileLevel=0\r\n");
  EXPECT_EQ(Value::Int16(1), SaveIni(Value::Int16(3), "General", "LogfileLevel", ini));
  EXPECT_EQ(3, LoadIniInteger("General", "LogfileLevel", ini, false));
  EXPECT_EQ("/var/log", LoadIniString("General", "LogfilePath", ini, false));
  EXPECT_EQ("; settings\r\n[General]\r\nLogfilePath=/var/log\r\nLogfileLevel=3\r\n", ReadFile(ini));
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

using test::ReadFile;
using test::WriteFile;

class PlatformSettingsTest : public test::CoreTest {
 protected:
  std::string ini = dir.File("DI_Varkelon.ini");
};

// Given integers written with a sign and a base prefix, as files from the original
// platform hold them, reads should give the platform's numbers.
TEST_F(PlatformSettingsTest, ReadsIntegersWithBasePrefixes) {
  static const struct {
    const char* stored;
    int32_t number;  // profile::GetInt, fallback -1
    int16_t read;    // LoadIniInteger
  } cases[] = {
      {"0x800", 2048, 2048},
      {"0x7fff", 32767, 32767},
      {"0x7FFF", 32767, 32767},
      {"0xFFFF", 65535, -1},  // as a stored 65535: like a missing entry
      {"0x10000", 65536, 0},
      {"0xffffffff", -1, -1},
      {"0x100000001", 1, 1},  // wraps like endless decimal digits
      {"-0x10", -16, -16},
      {"+0x10", 16, 16},
      {"0o17", 15, 15},
      {"-0o17", -15, -15},
      {"0b101", 5, 5},
      {"+0b101", 5, 5},
      {"-0b1", -1, -1},
      {"0x1Fg", 31, 31},  // the digits of the base, up to the first that is none
      {"0b102", 2, 2},
      {"0o19", 1, 1},
      {"0x", 0, 0},  // a prefix without digits
      {"0b", 0, 0},
      {"-0x", 0, 0},
      {"0xg", 0, 0},
      {"012", 12, 12},  // a leading 0 alone is decimal, no octal mark
      {"0X800", 0, 0},  // only the lower-case prefixes mark a base
      {"0B1", 0, 0},
      {"x800", 0, 0},
      {"0 x800", 0, 0},
  };
  for (const auto& c : cases) {
    WriteFile(ini, std::string("[General]\r\nLogfileSize=") + c.stored + "\r\n");
    EXPECT_EQ(c.number, profile::GetInt("General", "LogfileSize", -1, ini)) << c.stored;
    EXPECT_EQ(c.read, LoadIniInteger("General", "LogfileSize", ini, false)) << c.stored;
  }
  EXPECT_TRUE(message_box.shown.empty());
  EXPECT_TRUE(reports.empty());
}

// `text` as UTF-16 with a byte-order mark, in either byte order.
std::string Utf16(const std::u16string& text, bool little) {
  std::string out;
  auto put = [&](char16_t u) {
    const char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
    out += little ? low : high;
    out += little ? high : low;
  };
  put(0xFEFF);
  for (char16_t u : text) put(u);
  return out;
}

// Given files saved as UTF-16 with a byte-order mark, reads should see their entries as
// in any other file, the texts as UTF-8.
TEST_F(PlatformSettingsTest, ReadsUtf16FilesWithAByteOrderMark) {
  const std::u16string general =
      u"; saved by Notepad\r\n[General]\r\nLogfileSize=0x800\r\nLogfilePath=C:\\Prüfung\\Log "
      u"\U0001F600\r\nLogfileLevel=3\r\n";
  static const struct {
    const char* name;
    bool little;
    std::u16string text;
    std::string tail;  // bytes after the text
    int16_t size;
    const char* path;
  } cases[] = {
      {"little-endian", true, general, "", 2048, "C:\\Prüfung\\Log \U0001F600"},
      {"big-endian", false, general, "", 2048, "C:\\Prüfung\\Log \U0001F600"},
      {"LF line ends, no final one", true, u"[General]\nLogfileSize=7\nLogfilePath=x", "", 7, "x"},
      {"an odd last byte", true, general, "\x41", 2048, "C:\\Prüfung\\Log \U0001F600"},
      {"a lone surrogate", true, u"[General]\r\nLogfilePath=a\xD800 b\r\nLogfileSize=5\r\n", "", 5,
       "a\uFFFD b"},
      {"only the mark", true, u"", "", -1, ""},
  };
  for (const auto& c : cases) {
    WriteFile(ini, Utf16(c.text, c.little) + c.tail);
    EXPECT_EQ(c.size, LoadIniInteger("General", "LogfileSize", ini, false)) << c.name;
    EXPECT_EQ(c.path, LoadIniString("General", "LogfilePath", ini, false)) << c.name;
  }
  // Without its mark a UTF-16 file is no text the reads know: the defaults, as before.
  std::string unmarked = Utf16(general, true).substr(2);
  WriteFile(ini, unmarked);
  EXPECT_EQ(-1, LoadIniInteger("General", "LogfileSize", ini, false));
  EXPECT_TRUE(reports.empty());
}

// Given a UTF-16 file, a write should change its one line and keep the file UTF-16 in
// its byte order; what cannot be written back as it was is refused, the file kept.
TEST_F(PlatformSettingsTest, WritesUtf16FilesInTheirOwnEncoding) {
  static const struct {
    const char* name;
    bool little;
    std::u16string before;
    const char* section;
    const char* key;
    const char* value;
    std::u16string after;
  } cases[] = {
      {"replace, little-endian", true, u"[General]\r\nLogfileLevel=1\r\nB=ä\r\n", "General",
       "LogfileLevel", "3", u"[General]\r\nLogfileLevel=3\r\nB=ä\r\n"},
      {"replace, big-endian", false, u"[General]\r\nLogfileLevel=1\r\n", "General", "LogfileLevel",
       "3", u"[General]\r\nLogfileLevel=3\r\n"},
      {"new section with a UTF-8 value", true, u"[General]\r\nA=1\r\n", "Panel", "Language",
       "Deutsch (Österreich) \U0001F600",
       u"[General]\r\nA=1\r\n\r\n[Panel]\r\nLanguage=Deutsch (Österreich) \U0001F600\r\n"},
  };
  for (const auto& c : cases) {
    WriteFile(ini, Utf16(c.before, c.little));
    EXPECT_TRUE(profile::WriteString(c.section, c.key, c.value, ini)) << c.name;
    EXPECT_EQ(Utf16(c.after, c.little), ReadFile(ini)) << c.name;
    EXPECT_EQ(c.value, LoadIniString(c.section, c.key, ini, false)) << c.name;
  }

  // A lone surrogate read as U+FFFD, or a value that is no UTF-8: refused.
  const std::string lone = Utf16(u"[General]\r\nA=\xDC00\r\n", true);
  WriteFile(ini, lone);
  EXPECT_FALSE(profile::WriteString("General", "B", "1", ini));
  EXPECT_EQ(lone, ReadFile(ini));
  const std::string fine = Utf16(u"[General]\r\nA=1\r\n", true);
  WriteFile(ini, fine);
  EXPECT_FALSE(profile::WriteString("General", "A", "\xE9t\xE9", ini));
  EXPECT_EQ(fine, ReadFile(ini));
  // Only the file that cannot be rewritten is a fault of the file.
  ASSERT_EQ(1u, file_faults.size());
  EXPECT_EQ(EILSEQ, file_faults[0].error);
  EXPECT_EQ(ini, file_faults[0].file);
}

// Given a line of a key without '=' in the section, reads should take it as the key with
// an empty value, and a write should give that line its value instead of adding one.
TEST_F(PlatformSettingsTest, AKeyWithoutEqualsSignIsTheKeyWithAnEmptyValue) {
  static const struct {
    const char* name;
    std::string content;
    int32_t number;      // GetInt, fallback -1
    std::string string;  // GetString, default "dflt"
    std::string after;   // after writing A=5
  } cases[] = {
      {"the key alone", "[General]\nA\nB=1\n", -1, "", "[General]\nA=5\nB=1\n"},
      {"with blanks, CR LF", "[General]\r\n  a  \r\n", -1, "", "[General]\r\na=5\r\n"},
      {"the last line", "[General]\nA", -1, "", "[General]\nA=5"},
      {"the first of the key wins", "[General]\nA\nA=7\n", -1, "", "[General]\nA=5\nA=7\n"},
      {"a later one does not", "[General]\nA=7\nA\n", 7, "7", "[General]\nA=5\nA\n"},
      {"another key alone", "[General]\nB\nA=7\n", 7, "7", "[General]\nB\nA=5\n"},
      {"in another section", "[Other]\nA\n[General]\n", -1, "dflt", "[Other]\nA\n[General]\nA=5\n"},
      {"above every section", "A\n[General]\nB=1\n", -1, "dflt", "A\n[General]\nB=1\nA=5\n"},
      {"a comment", "[General]\n;A\n#A\n", -1, "dflt", "[General]\n;A\n#A\nA=5\n"},
      {"a broken section header", "[General]\n[A\n", -1, "dflt", "[General]\n[A\nA=5\n"},
      {"text with inner blanks is its own key", "[General]\nA B\n", -1, "dflt",
       "[General]\nA B\nA=5\n"},
  };
  for (const auto& c : cases) {
    WriteFile(ini, c.content);
    EXPECT_EQ(c.number, profile::GetInt("General", "A", -1, ini)) << c.name;
    std::string out;
    EXPECT_EQ(static_cast<int32_t>(c.string.size()),
              profile::GetString("General", "A", "dflt", out, 255, ini))
        << c.name;
    EXPECT_EQ(c.string, out) << c.name;
    EXPECT_TRUE(profile::WriteString("General", "A", "5", ini)) << c.name;
    EXPECT_EQ(c.after, ReadFile(ini)) << c.name;
  }
  // As the control reads it: a LogfileLevel line alone is 16-bit -1 and an empty path.
  WriteFile(ini, "[General]\nLogfileLevel\nLogfilePath\n");
  EXPECT_EQ(-1, LoadIniInteger("General", "LogfileLevel", ini, false));
  EXPECT_EQ("", LoadIniString("General", "LogfilePath", ini, false));
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

// Given a settings file made read-only, a write by a user who may not write it should
// fail and leave the file as it was (not replace it by one with a new mode), told once.
TEST_F(PlatformSettingsTest, ReadOnlyFileIsNotReplaced) {
  const std::string before = "[General]\nLogfileLevel=1\n";
  WriteFile(ini, before);
  ::chmod(ini.c_str(), 0444);
  const ino_t inode = StatOf(ini).st_ino;
  // Whoever writes may make files in the folder, so only the file's own mode stops it.
  ::chmod(dir.path.c_str(), 0777);
  auto write_twice = [&]() -> int {
    if (SaveIni(Value::Int16(3), "General", "LogfileLevel", ini) != Value::Int16(0)) return 1;
    if (profile::WriteString("Panel", "Language", "de", ini)) return 2;
    if (ReadFile(ini) != before) return 3;
    if (StatOf(ini).st_ino != inode || (StatOf(ini).st_mode & 07777) != 0444) return 4;
    if (file_faults.size() != 1 || file_faults[0].error != EACCES) return 5;
    if (file_faults[0].action != FileFault::Action::WriteSettings) return 6;
    return 0;
  };
  const int found = ::geteuid() == 0 ? test::RunAsNobody(write_twice) : write_twice();
  EXPECT_EQ(0, found) << "1, 2: written; 3, 4: replaced; 5, 6: not told once";
  EXPECT_EQ(before, ReadFile(ini));
}

// Given a file of another owner, group and mode, a write (as root may make it) should
// leave a file with the same owner, group and mode.
TEST_F(PlatformSettingsTest, ReplacedFileKeepsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  static const struct {
    uid_t owner;
    gid_t group;
    mode_t mode;
  } cases[] = {
      {65534, 65534, 0640}, {0, 65534, 0664}, {65534, 0, 0600},
      {65534, 65534, 0444},  // root may write a read-only file, so it is written
      {0, 65534, 02664},
  };
  for (const auto& c : cases) {
    WriteFile(ini, "[General]\nLogfileLevel=1\n");
    ASSERT_EQ(0, ::chown(ini.c_str(), c.owner, c.group));
    ASSERT_EQ(0, ::chmod(ini.c_str(), c.mode));
    EXPECT_TRUE(profile::WriteString("General", "LogfileLevel", "2", ini)) << c.mode;
    EXPECT_EQ("[General]\nLogfileLevel=2\n", ReadFile(ini)) << c.mode;
    const struct stat st = StatOf(ini);
    EXPECT_EQ(c.owner, st.st_uid) << c.mode;
    EXPECT_EQ(c.group, st.st_gid) << c.mode;
    EXPECT_EQ(c.mode, st.st_mode & 07777) << std::oct << c.mode;
  }
  EXPECT_TRUE(file_faults.empty());
}

// Given a settings file whose owner and group a user cannot give a new file, the write
// should fail and keep the file rather than leave one owned by that user.
TEST_F(PlatformSettingsTest, WriteThatCannotKeepTheOwnerFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
  const std::string before = "[General]\nLogfileLevel=1\n";
  WriteFile(ini, before);
  ASSERT_EQ(0, ::chmod(ini.c_str(), 0666));  // root's file, writable by everyone
  ::chmod(dir.path.c_str(), 0777);
  const int found = test::RunAsNobody([&]() -> int {
    if (profile::WriteString("General", "LogfileLevel", "2", ini)) return 1;
    if (file_faults.size() != 1 || file_faults[0].error != EPERM) return 2;
    return 0;
  });
  EXPECT_EQ(0, found) << "1: written; 2: not told";
  EXPECT_EQ(before, ReadFile(ini));
  EXPECT_EQ(0u, StatOf(ini).st_uid);
  EXPECT_EQ(std::vector<std::string>({"DI_Varkelon.ini"}), [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }());
}

// Given the settings on a mount made read-only, writes should fail, be told once, and
// work again (told once more) when the mount is writable again; reads go on throughout.
TEST_F(PlatformSettingsTest, ReadOnlyMountFailsTheWriteAndIsToldOnce) {
  std::string why;
  if (!test::OwnMounts(why)) GTEST_SKIP() << why;
  const std::string folder = dir.File("etc");
  std::filesystem::create_directory(folder);
  const std::string file = folder + "/DI_Varkelon.ini";
  WriteFile(file, "[General]\nLogfileLevel=1\n");
  test::ScopedMount mount = test::ScopedMount::ReadOnlyBind(folder);
  ASSERT_TRUE(mount.ok());
  for (int16_t level : {2, 3, 0}) {
    EXPECT_EQ(Value::Int16(0), SaveIni(Value::Int16(level), "General", "LogfileLevel", file));
  }
  EXPECT_EQ(1, LoadIniInteger("General", "LogfileLevel", file, false));
  ASSERT_EQ(1u, file_faults.size());
  EXPECT_EQ(EROFS, file_faults[0].error);
  EXPECT_EQ(file, file_faults[0].file);
  EXPECT_NE(std::string::npos, file_faults[0].Text().find("cannot write the settings file '" +
                                                          file + "': Read-only file system"))
      << file_faults[0].Text();

  ASSERT_TRUE(mount.SetWritable(true));
  EXPECT_EQ(Value::Int16(1), SaveIni(Value::Int16(2), "General", "LogfileLevel", file));
  EXPECT_EQ(Value::Int16(1), SaveIni(Value::Int16(3), "General", "LogfileLevel", file));
  EXPECT_EQ(3, LoadIniInteger("General", "LogfileLevel", file, false));
  ASSERT_EQ(2u, file_faults.size());
  EXPECT_EQ(0, file_faults[1].error);
  EXPECT_EQ("the settings file '" + file + "' is written again", file_faults[1].Text());
}

// Given a settings file in a folder others can write to, where another user has put a
// link to root's own file, a FIFO, or a link of his own to a file of his, a write by root
// (the level button, the language choice) should go through none of them: refused at
// once with what was found, told once, root's file and the link as they were; reads of a
// FIFO give the defaults at once instead of waiting on a writer.
TEST_F(PlatformSettingsTest, AFileOthersPlantedAtTheNameIsNeitherFollowedNorWaitedOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the attacks of another user";
  ::chmod(dir.path.c_str(), 0777);
  const std::string victim = dir.File("root-only.conf");
  const std::string secret = "[General]\nLogfileLevel=1\nroot only\n";
  WriteFile(victim, secret);
  ASSERT_EQ(0, ::chmod(victim.c_str(), 0600));
  const std::string own = dir.File("nobodys.ini");
  static const struct {
    const char* name;
    int error;
    const char* words;
  } cases[] = {
      {"link to root's file", ELOOP, "it is a symbolic link, which is not followed"},
      {"link to his own file", ELOOP, "it is a symbolic link, which is not followed"},
      {"fifo", ENXIO, "it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file_faults.clear();
    vk::ForgetFileFaults();
    const std::string kind = c.name, path = ini, target = victim, his = own;
    ASSERT_EQ(0, test::RunAsNobody([kind, path, target, his] {
                if (kind == "fifo") return ::mkfifo(path.c_str(), 0666);
                if (kind == "link to root's file") return ::symlink(target.c_str(), path.c_str());
                std::FILE* f = std::fopen(his.c_str(), "w");
                if (f == nullptr || std::fclose(f) != 0) return 1;
                return ::symlink(his.c_str(), path.c_str());
              }));
    ::alarm(20);  // a read or write that waits on the FIFO ends the test instead
    if (kind == "fifo") {
      EXPECT_EQ(-1, LoadIniInteger("General", "LogfileLevel", ini, false));
    }
    EXPECT_EQ(Value::Int16(0), SaveIni(Value::Int16(3), "General", "LogfileLevel", ini));
    EXPECT_FALSE(profile::WriteString("Panel", "Language", "de", ini));
    ::alarm(0);
    EXPECT_EQ(secret, ReadFile(victim));
    EXPECT_EQ(0600u, StatOf(victim).st_mode & 07777);
    struct stat st {};
    ASSERT_EQ(0, ::lstat(ini.c_str(), &st));
    EXPECT_EQ(65534u, st.st_uid) << "what was planted stays";
    ASSERT_EQ(1u, file_faults.size());
    EXPECT_EQ(c.error, file_faults[0].error);
    EXPECT_NE(std::string::npos, file_faults[0].Text().find(c.words)) << file_faults[0].Text();
    ASSERT_EQ(0, ::unlink(ini.c_str()));
  }
  EXPECT_EQ("", ReadFile(own));
}

}  // namespace
}  // namespace vk
