#include "common/host_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test.h"

namespace vk::host {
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

TEST(CommandLineTest, TakesEveryOptionInBothForms) {
  // Given every option, with values after a blank or '=', should fill the options and
  // keep the stations of --station and --panel in the order given.
  TempDir dir;
  WriteFile(dir.File("panel.txt"), "P:1\nP:2\n");
  WriteFile(dir.File("s.ini"), "[General]\n");
  HostOptions o;
  std::string error;
  ASSERT_TRUE(ParseCommandLine(
      {"--station", "A:1", "--panel=" + dir.File("panel.txt"), "--station=B:2:3", "--settings",
       dir.File("s.ini"), "--run-for", "2.5", "--trace", "--server", "mqtt", "--plc=modbus"},
      o, error))
      << error;
  EXPECT_EQ((std::vector<StationOption>{{"A", 1, 0}, {"P", 1, 0}, {"P", 2, 0}, {"B", 2, 3}}),
            o.stations);
  EXPECT_EQ(dir.File("s.ini"), o.settings_file);
  ASSERT_TRUE(o.run_for.has_value());
  EXPECT_DOUBLE_EQ(2.5, *o.run_for);
  EXPECT_TRUE(o.trace);
  EXPECT_FALSE(o.help);
  EXPECT_EQ("mqtt", o.server);
  EXPECT_EQ("modbus", o.plc);
}

TEST(CommandLineTest, NoArgumentsAndHelp) {
  // Given no arguments, should ask for nothing (the host then runs its demo); --help
  // and -h should ask for the usage.
  HostOptions o;
  std::string error;
  ASSERT_TRUE(ParseCommandLine({}, o, error));
  EXPECT_TRUE(o.stations.empty());
  EXPECT_TRUE(o.settings_file.empty());
  EXPECT_FALSE(o.run_for.has_value());
  ASSERT_TRUE(ParseCommandLine({"-h"}, o, error));
  EXPECT_TRUE(o.help);
  EXPECT_EQ((std::vector<StationOption>{{"M1", 1, 0}, {"M1", 2, 0}}), DemoStations());
}

TEST(CommandLineTest, SettingsPathBecomesAbsolute) {
  // Given a relative settings path, should keep it as an absolute path.
  TempDir dir;
  WriteFile(dir.File("s.ini"), "");
  std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  HostOptions o;
  std::string error;
  bool ok = ParseCommandLine({"--settings", "./s.ini"}, o, error);
  std::filesystem::current_path(before);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(dir.File("s.ini"), o.settings_file);
}

TEST(CommandLineTest, RefusesBadInputWithOneMessage) {
  // Given each kind of bad input, should refuse the whole command line with a message
  // and leave the options untouched.
  TempDir dir;
  WriteFile(dir.File("s.ini"), "");
  struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"--station"}, "option --station needs a value"},
      {{"--station", "M1"}, "malformed station 'M1'"},
      {{"--station", "M1:1", "--station", "M1:1:4"}, "station M1:1 is given twice"},
      {{"--panel", dir.File("none")}, "cannot read the panel file"},
      {{"--settings", dir.File("none.ini")}, "cannot read the settings file"},
      {{"--settings", dir.path.string()}, "not a regular file"},
      {{"--settings", dir.File("s.ini"), "--settings", dir.File("s.ini")}, "given twice"},
      {{"--run-for", "0"}, "--run-for takes a number of seconds above 0, not '0'"},
      {{"--run-for", "-3"}, "not '-3'"},
      {{"--run-for", "5s"}, "not '5s'"},
      {{"--run-for", "nan"}, "not 'nan'"},
      {{"--run-for", "1e300"}, "not '1e300'"},
      {{"--run-for="}, "not ''"},
      {{"--trace=yes"}, "option --trace takes no value"},
      {{"--server", "modbus"}, "option --server takes sim|mqtt, not 'modbus'"},
      {{"--plc", "MQTT"}, "option --plc takes sim|modbus, not 'MQTT'"},
      {{"--plc", "sim", "--plc", "sim"}, "option --plc is given twice"},
  };
  for (const auto& c : cases) {
    HostOptions o;
    o.trace = true;
    std::string error;
    EXPECT_FALSE(ParseCommandLine(c.args, o, error)) << c.args[0];
    EXPECT_NE(std::string::npos, error.find(c.message)) << c.args[0] << ": " << error;
    EXPECT_TRUE(o.trace && o.stations.empty()) << c.args[0];
  }
}

TEST(CommandLineTest, PanelTakesAScreenshotAtTheEndOfARunFor) {
  // Given --screenshot with --run-for, the panel should get the picture's absolute
  // path; the headless host should not know the option, and its usage not show it.
  TempDir dir;
  std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  HostOptions o;
  std::string error;
  bool ok =
      ParseCommandLine({"--screenshot", "./shot.PNG", "--run-for", "3"}, o, error, HostKind::Panel);
  std::filesystem::current_path(before);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(dir.File("shot.PNG"), o.screenshot);
  ASSERT_TRUE(ParseCommandLine({"--run-for=1", "--screenshot=" + dir.File("a.png")}, o, error,
                               HostKind::Panel))
      << error;
  EXPECT_EQ(dir.File("a.png"), o.screenshot);

  EXPECT_FALSE(ParseCommandLine({"--screenshot", dir.File("a.png"), "--run-for", "3"}, o, error));
  EXPECT_NE(std::string::npos, error.find("unknown option '--screenshot'")) << error;
  EXPECT_NE(std::string::npos, UsageText("p", HostKind::Panel).find("--screenshot"));
  EXPECT_EQ(std::string::npos, UsageText("p").find("--screenshot"));
}

TEST(CommandLineTest, PanelRefusesAScreenshotItCannotTake) {
  // Given a screenshot without --run-for, not a PNG name, in a missing folder, onto a
  // folder or given twice, the panel should refuse the command line with a message.
  TempDir dir;
  const std::string png = dir.File("p.png");
  struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--screenshot", png}, "option --screenshot needs --run-for SECONDS"},
      {{"--run-for", "1", "--screenshot", dir.File("p.jpg")}, "a file name ending in .png"},
      {{"--run-for", "1", "--screenshot", dir.File("p")}, "a file name ending in .png"},
      {{"--run-for", "1", "--screenshot", dir.File(".png")}, "a file name ending in .png"},
      {{"--run-for", "1", "--screenshot="}, "a file name ending in .png"},
      {{"--run-for", "1", "--screenshot", dir.File("none/p.png")}, "its folder does not exist"},
      {{"--run-for", "1", "--screenshot", png, "--screenshot", png}, "given twice"},
      {{"--run-for", "1", "--screenshot"}, "option --screenshot needs a value"},
  };
  std::filesystem::create_directory(dir.File("folder.png"));
  for (const auto& c : cases) {
    HostOptions o;
    std::string error;
    EXPECT_FALSE(ParseCommandLine(c.args, o, error, HostKind::Panel)) << c.message;
    EXPECT_NE(std::string::npos, error.find(c.message)) << c.message << ": " << error;
    EXPECT_TRUE(o.screenshot.empty()) << c.message;
  }
  HostOptions o;
  std::string error;
  EXPECT_FALSE(ParseCommandLine({"--run-for", "1", "--screenshot", dir.File("folder.png")}, o,
                                error, HostKind::Panel));
  EXPECT_NE(std::string::npos, error.find("it is a folder")) << error;
}

}  // namespace
}  // namespace vk::host
