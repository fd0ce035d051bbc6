#include "stations/stations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test.h"

namespace vk::stations {
namespace {

using test::TempDir;
using test::WriteFile;

TEST(ParseStationTest, AcceptsTheThreeFieldForms) {
  // Given valid station texts, should give designation, number and machine.
  struct {
    const char* text;
    StationOption expected;
  } cases[] = {
      {"M1:1", {"M1", 1, 0}},
      {"M1:3:2", {"M1", 3, 2}},
      {" M_2-a.b : -2 : 7 ", {"M_2-a.b", -2, 7}},
      {"X:32767:-32768", {"X", 32767, -32768}},
      {"X:0", {"X", 0, 0}},
  };
  for (const auto& c : cases) {
    StationOption s;
    std::string error;
    EXPECT_TRUE(ParseStation(c.text, s, error)) << c.text << ": " << error;
    EXPECT_EQ(c.expected, s) << c.text;
  }
}

TEST(ParseStationTest, RejectsMalformedStationsWithAReason) {
  // Given malformed station texts, should refuse each with a message naming the fault.
  struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"M1", "expected DESIGNATION:NUMBER"},       {"M1:", "the number must be an integer"},
      {":1", "the designation is empty"},          {"M1:1:2:3", "expected DESIGNATION:NUMBER"},
      {"M1:32768", "from -32768 to 32767"},        {"M1:-32769", "from -32768 to 32767"},
      {"M1:1x", "the number must be an integer"},  {"M1:+1", "the number must be an integer"},
      {"M1:1.5", "the number must be an integer"}, {"M1:1:x", "the machine must be an integer"},
      {"../x:1", "only letters, digits"},          {"a\\b:1", "only letters, digits"},
      {"M 1:1", "only letters, digits"},           {"", "expected DESIGNATION:NUMBER"},
  };
  for (const auto& c : cases) {
    StationOption s{"keep", 9, 9};
    std::string error;
    EXPECT_FALSE(ParseStation(c.text, s, error)) << c.text;
    EXPECT_NE(std::string::npos, error.find(c.reason)) << c.text << ": " << error;
    EXPECT_EQ((StationOption{"keep", 9, 9}), s) << c.text;
  }
}

TEST(PanelFileTest, ReadsStationsSkippingCommentsAndBlankLines) {
  // Given a panel file with comments, blank lines, CR LF ends and no final newline,
  // should give its stations in order.
  TempDir dir;
  WriteFile(dir.File("panel.txt"), "# line 1\r\n\r\nM1:1\r\n   \n M1:2:5  # right-hand\nM2:7");
  std::vector<StationOption> stations;
  std::string error;
  ASSERT_TRUE(ReadPanelFile(dir.File("panel.txt"), stations, error)) << error;
  EXPECT_EQ((std::vector<StationOption>{{"M1", 1, 0}, {"M1", 2, 5}, {"M2", 7, 0}}), stations);
}

TEST(PanelFileTest, ReadsAFileSavedWithAUtf8Mark) {
  // Given a panel file that an editor saved with a UTF-8 byte-order mark, should read
  // its first station as written.
  TempDir dir;
  WriteFile(dir.File("panel.txt"), "\xEF\xBB\xBFM1:1\r\nM1:2\r\n");
  std::vector<StationOption> stations;
  std::string error;
  ASSERT_TRUE(ReadPanelFile(dir.File("panel.txt"), stations, error)) << error;
  EXPECT_EQ((std::vector<StationOption>{{"M1", 1, 0}, {"M1", 2, 0}}), stations);
}

TEST(PanelFileTest, RefusesBadFilesAndNamesTheLine) {
  // Given a malformed, empty, missing or directory panel file, should refuse it with a
  // message and add no station.
  TempDir dir;
  WriteFile(dir.File("bad.txt"), "M1:1\n# fine\nM1:x\n");
  WriteFile(dir.File("empty.txt"), "# nothing\n\n");
  WriteFile(dir.File("binary.txt"), std::string("\x01\x02\xff:1\n", 6));
  std::filesystem::create_directory(dir.File("folder"));
  struct {
    std::string file;
    const char* message;
  } cases[] = {
      {"bad.txt", "line 3: malformed station 'M1:x'"},
      {"empty.txt", "holds no station"},
      {"binary.txt", "line 1: malformed station '???:1'"},
      {"missing.txt", "no such file"},
      {"folder", "not a regular file"},
  };
  for (const auto& c : cases) {
    std::vector<StationOption> stations;
    std::string error;
    EXPECT_FALSE(ReadPanelFile(dir.File(c.file), stations, error)) << c.file;
    EXPECT_NE(std::string::npos, error.find(c.message)) << c.file << ": " << error;
    EXPECT_TRUE(stations.empty()) << c.file;
  }
}

}  // namespace
}  // namespace vk::stations
