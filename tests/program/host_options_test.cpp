#include "program/host_options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test.h"

namespace vk::program {
namespace {

using stations::DemoStations;
using stations::StationOption;

using test::TempDir;
using test::WriteFile;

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
      {{"--plc", "MQTT"}, "option --plc takes sim|modbus|opcua, not 'MQTT'"},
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

TEST(ListenAddressTest, TakesHostAndPortOrAPortAloneOnLoopback) {
  // Given listen addresses in every accepted form, should give the numeric host and
  // the port; a port alone listens on 127.0.0.1.
  static const struct {
    const char* text;
    ListenAddress expected;
  } cases[] = {
      {"127.0.0.1:9464", {"127.0.0.1", 9464}}, {"9464", {"127.0.0.1", 9464}},
      {"localhost:80", {"127.0.0.1", 80}},     {"0.0.0.0:9464", {"0.0.0.0", 9464}},
      {"[::1]:9464", {"::1", 9464}},           {"[::]:0", {"::", 0}},
      {"10.1.2.3:65535", {"10.1.2.3", 65535}},
  };
  for (const auto& c : cases) {
    ListenAddress a;
    std::string error;
    EXPECT_TRUE(ParseListenAddress(c.text, a, error)) << c.text << ": " << error;
    EXPECT_EQ(c.expected, a) << c.text;
  }
}

TEST(ListenAddressTest, RefusesWhatIsNotANumericHostAndAPort) {
  // Given malformed addresses, should refuse each with the reason.
  static const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"", "the port must be a number"},
      {"127.0.0.1:", "the port must be a number"},
      {"127.0.0.1:65536", "the port must be a number"},
      {"127.0.0.1:-1", "the port must be a number"},
      {"127.0.0.1:94x", "the port must be a number"},
      {":9464", "the host is not an IPv4 address"},
      {"example.org:9464", "the host is not an IPv4 address"},
      {"::1:9464", "the host is not an IPv4 address"},
      {"[example]:9464", "not an IPv6 address"},
      {"300.1.1.1:1", "the host is not an IPv4 address"},
  };
  for (const auto& c : cases) {
    ListenAddress a{"keep", 1};
    std::string error;
    EXPECT_FALSE(ParseListenAddress(c.text, a, error)) << c.text;
    EXPECT_NE(std::string::npos, error.find(c.reason)) << c.text << ": " << error;
    EXPECT_EQ((ListenAddress{"keep", 1}), a) << c.text;
  }
}

TEST(CommandLineTest, HostTakesHttpAndUnitAddressesOnceAndThePanelNeither) {
  // Given --http, the host should keep the checked address; a bad or repeated one is
  // refused, and the panel does not know the option; so with --unit-addresses FILE.
  HostOptions o;
  std::string error;
  ASSERT_TRUE(ParseCommandLine({"--http", "127.0.0.1:0"}, o, error)) << error;
  EXPECT_EQ("127.0.0.1:0", o.http);
  EXPECT_FALSE(ParseCommandLine({"--http=nohost:1"}, o, error));
  EXPECT_NE(std::string::npos, error.find("option --http: malformed address")) << error;
  EXPECT_FALSE(ParseCommandLine({"--http", "1", "--http", "2"}, o, error));
  EXPECT_NE(std::string::npos, error.find("option --http is given twice")) << error;
  EXPECT_FALSE(ParseCommandLine({"--http", "1"}, o, error, HostKind::Panel));
  EXPECT_NE(std::string::npos, error.find("unknown option '--http'")) << error;
  EXPECT_NE(std::string::npos, UsageText("p").find("--http HOST:PORT"));
  EXPECT_EQ(std::string::npos, UsageText("p", HostKind::Panel).find("--http"));

  // --unit-addresses, the service unit's drop-in, likewise the headless host's only.
  ASSERT_TRUE(ParseCommandLine({"--unit-addresses", "/etc/x.conf"}, o, error)) << error;
  EXPECT_EQ("/etc/x.conf", o.unit_addresses);
  EXPECT_FALSE(ParseCommandLine({"--unit-addresses="}, o, error));
  EXPECT_EQ("option --unit-addresses takes a file name, or - for standard output", error);
  EXPECT_FALSE(ParseCommandLine({"--unit-addresses", "-"}, o, error, HostKind::Panel));
  EXPECT_NE(std::string::npos, error.find("unknown option '--unit-addresses'")) << error;

  // --no-comm-lines, off unless given, the headless host's only.
  ASSERT_TRUE(ParseCommandLine({}, o, error)) << error;
  EXPECT_FALSE(o.no_comm_lines);
  ASSERT_TRUE(ParseCommandLine({"--no-comm-lines"}, o, error)) << error;
  EXPECT_TRUE(o.no_comm_lines);
  EXPECT_FALSE(ParseCommandLine({"--no-comm-lines"}, o, error, HostKind::Panel));
  EXPECT_NE(std::string::npos, error.find("unknown option '--no-comm-lines'")) << error;
}

TEST(CommandLineTest, TheTagMapTakesItsLengthsAndTheHeartbeatOnlyWithWriteTagMap) {
  // Given --write-tag-map, the lengths and the heartbeat should be taken; bad lengths,
  // a length given twice, or any of them without --write-tag-map are refused.
  HostOptions o;
  std::string error;
  ASSERT_TRUE(ParseCommandLine({"--write-tag-map", "-"}, o, error)) << error;
  EXPECT_EQ(50, o.data_length);
  EXPECT_EQ(10, o.hand_length);
  EXPECT_FALSE(o.heartbeat);
  ASSERT_TRUE(ParseCommandLine(
      {"--data-length=16000", "--write-tag-map", "-", "--hand-length", "10", "--heartbeat"}, o,
      error))
      << error;
  EXPECT_EQ(16000, o.data_length);
  EXPECT_EQ(10, o.hand_length);
  EXPECT_TRUE(o.heartbeat);
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--write-tag-map", "-", "--data-length", "49"},
       "option --data-length takes 50 to 16000 elements (a Data record has at least 50), not "
       "'49'"},
      {{"--write-tag-map", "-", "--hand-length", "16001"},
       "option --hand-length takes 10 to 16000 elements (a Hand record has at least 10), not "
       "'16001'"},
      {{"--write-tag-map", "-", "--data-length", "6O"},
       "option --data-length takes 50 to 16000 elements (a Data record has at least 50), not "
       "'6O'"},
      {{"--write-tag-map", "-", "--hand-length", "20", "--hand-length", "30"},
       "option --hand-length is given twice"},
      {{"--data-length", "60"},
       "option --data-length needs --write-tag-map or --write-node-map (it shapes the map "
       "written)"},
      {{"--heartbeat"},
       "option --heartbeat needs --write-tag-map or --write-node-map (it shapes the map written)"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseCommandLine(c.args, o, error)) << c.error;
    EXPECT_EQ(c.error, error);
  }
}

TEST(CommandLineTest, UsageListsEveryOptionTheParserTakes) {
  // Given each program's usage, every option it lists should parse (with a value where
  // it shows one), and the environment variable should be named.
  TempDir dir;
  WriteFile(dir.File("s.ini"), "");
  WriteFile(dir.File("p.txt"), "M1:1\n");
  const std::map<std::string, std::string> values = {
      {"--station", "M1:2"},
      {"--panel", dir.File("p.txt")},
      {"--settings", dir.File("s.ini")},
      {"--run-for", "1"},
      {"--server", "sim"},
      {"--plc", "sim"},
      {"--http", "9464"},
      {"--screenshot", dir.File("x.png")},
      {"--write-tag-map", dir.File("tags.csv")},
      {"--write-node-map", dir.File("nodes.csv")},
      {"--unit-addresses", "-"},
      {"--events", dir.File("events.csv")},
      {"--data-length", "60"},
      {"--hand-length", "12"},
  };
  for (HostKind kind : {HostKind::Headless, HostKind::Panel}) {
    std::string usage = UsageText("p", kind);
    EXPECT_NE(std::string::npos, usage.find("VARKELON_SETTINGS"));
    std::set<std::string> listed;
    for (size_t at = usage.find("\n  --"); at != std::string::npos;
         at = usage.find("\n  --", at + 1)) {
      std::string option = usage.substr(at + 3, usage.find_first_of(" \n", at + 3) - at - 3);
      std::vector<std::string> args = {option};
      auto value = values.find(option);
      if (value != values.end()) args.push_back(value->second);
      if (option == "--screenshot") args.insert(args.end(), {"--run-for", "1"});
      if (option == "--data-length" || option == "--hand-length" || option == "--heartbeat" ||
          option == "--pair") {
        args.insert(args.end(), {"--write-tag-map", "-"});
      }
      HostOptions o;
      std::string error;
      EXPECT_TRUE(ParseCommandLine(args, o, error, kind)) << option << ": " << error;
      listed.insert(option);
    }
    for (const char* option : {"--station", "--settings", "--help", "--version",
                               kind == HostKind::Panel ? "--screenshot" : "--http"}) {
      EXPECT_EQ(1u, listed.count(option)) << option;
    }
  }
}

TEST(SettingsEnvironmentTest, NamesTheSettingsFileUnlessTheCommandLineDid) {
  // Given VARKELON_SETTINGS, a command line without --settings should take its file
  // (as an absolute path); an empty value means none; a file that cannot be read is
  // refused, and --settings wins over the environment.
  TempDir dir;
  WriteFile(dir.File("env.ini"), "");
  WriteFile(dir.File("option.ini"), "");
  std::string error;
  HostOptions o;
  ASSERT_TRUE(SettingsFromEnvironment(dir.File("env.ini").c_str(), o, error)) << error;
  EXPECT_EQ(dir.File("env.ini"), o.settings_file);

  HostOptions none;
  EXPECT_TRUE(SettingsFromEnvironment("", none, error));
  EXPECT_TRUE(SettingsFromEnvironment(nullptr, none, error));
  EXPECT_EQ("", none.settings_file);

  HostOptions bad;
  EXPECT_FALSE(SettingsFromEnvironment(dir.File("missing.ini").c_str(), bad, error));
  EXPECT_NE(std::string::npos, error.find("settings file (VARKELON_SETTINGS)")) << error;
  EXPECT_FALSE(SettingsFromEnvironment(dir.path.c_str(), bad, error));
  EXPECT_NE(std::string::npos, error.find("not a regular file")) << error;
}

}  // namespace
}  // namespace vk::program
