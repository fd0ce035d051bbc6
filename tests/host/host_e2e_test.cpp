// varkelon-host run as a program: the exchange on the simulation from end to end,
// checked in its log files and its output, and its answers to bad input.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test.h"

namespace vk {
namespace {

using test::LastPlcWrite;
using test::ReadFile;
using test::ReadLines;
using test::TempDir;
using test::WriteFile;

const std::string kHost = VARKELON_BIN_DIR "/varkelon-host";

/// A run of the host with its standard output and error in files of `dir`.
class HostProcess : public test::ChildProcess {
 public:
  HostProcess(const std::vector<std::string>& args, const TempDir& dir,
              const std::vector<std::string>& environment = {})
      : ChildProcess(kHost, args, dir, environment) {}
};

std::string Settings(const TempDir& dir) {
  std::string ini = dir.File("host.ini");
  WriteFile(ini, "[General]\r\nLogfilePath=" + dir.path.string() +
                     "\r\nLogfileLevel=3\r\nTimerTimeOut=1\r\n");
  return ini;
}

bool AnyLine(const std::vector<std::string>& lines,
             const std::function<bool(const std::string&)>& test) {
  return std::any_of(lines.begin(), lines.end(), test);
}

bool Contains(const std::string& line, const std::string& part) {
  return line.find(part) != std::string::npos;
}

/// The log of a station: the banner, the start line and transfers both ways.
void ExpectExchangeLogged(const std::string& log) {
  std::vector<std::string> lines = ReadLines(log);
  ASSERT_FALSE(lines.empty()) << log;
  EXPECT_TRUE(AnyLine(lines, [](const std::string& l) {
    return Contains(l, "######################## START #########################");
  })) << log;
  EXPECT_TRUE(AnyLine(lines, [](const std::string& l) {
    return l.rfind("S; ", 0) == 0 && Contains(l, "; Varkelon.SchrittStart");
  })) << log;
  EXPECT_TRUE(AnyLine(lines, [](const std::string& l) {
    return Contains(l, "DataOrvitoPLC read");
  })) << log;
  EXPECT_TRUE(AnyLine(lines, [](const std::string& l) {
    return Contains(l, "DataPLCtoOrvi Data");
  })) << log;
}

TEST(HostEndToEndTest, PanelStationsExchangeForTheRunAndEndWithStatusZero) {
  // Given two stations from a panel file, a settings file and --run-for 8 --trace,
  // should log the banner, the start and transfers both ways, show the green
  // indicator, leave status 0 in the PLC, and exit 0.
  TempDir dir;
  WriteFile(dir.File("panel.txt"), "# two stations\nM1:1\nM1:2:1\n");
  HostProcess host(
      {"--panel", dir.File("panel.txt"), "--settings", Settings(dir), "--run-for", "8", "--trace"},
      dir);
  ASSERT_TRUE(host.started());
  ASSERT_EQ(0, host.Wait(std::chrono::seconds(60))) << host.Err();
  ExpectExchangeLogged(dir.File("Varkelon-M1_1.log"));
  ExpectExchangeLogged(dir.File("Varkelon-M1_2.log"));
  std::string out = host.Out();
  EXPECT_TRUE(Contains(out, "[M1_StampInspection_1] indicator: green")) << out;
  EXPECT_TRUE(Contains(out, "[M1_StampInspection_1] state: 3 ")) << "the state in words" << out;
  EXPECT_TRUE(Contains(out, "[M1_StampInspection_2] comm: ")) << out;
  EXPECT_TRUE(Contains(out, "PLC write Ch1.M1_T_bstampin<.mM1_bsi_datazs1> = {")) << out;
  EXPECT_TRUE(Contains(out, "Server write M1_StampInspection_1\\Data_FromPlc = {")) << out;
  EXPECT_EQ("0", LastPlcWrite(out, "Ch1.M1_T_bstampin<.mM1_bsi_zustand1>"));
  EXPECT_EQ("0", LastPlcWrite(out, "Ch1.M1_T_bstampin<.mM1_bsi_zustand2>"));
}

TEST(HostEndToEndTest, WithNoCommLinesEveryLineButTheCommunicationLineGoesToTheJournal) {
  // Given --no-comm-lines and standard output that is the journal's stream (as the
  // service's unit runs), every line should carry its priority and the stations'
  // heading, indicator and state should be there, but not their communication line,
  // which changes with every record and would fill the journal; the log still has it.
  TempDir dir;
  WriteFile(dir.File("stdout.txt"), "");
  struct stat st {};
  ASSERT_EQ(0, ::stat(dir.File("stdout.txt").c_str(), &st));
  HostProcess host(
      {"--settings", Settings(dir), "--run-for", "6", "--no-comm-lines"}, dir,
      {"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)});
  ASSERT_TRUE(host.started());
  ASSERT_EQ(0, host.Wait(std::chrono::seconds(60))) << host.Err();
  const std::string out = host.Out();
  for (const char* line :
       {"<6>[M1_StampInspection_1] heading: ", "<6>[M1_StampInspection_1] indicator: green",
        "<6>[M1_StampInspection_2] state: 3 "}) {
    EXPECT_TRUE(Contains(out, line)) << line << "\n" << out;
  }
  EXPECT_FALSE(Contains(out, "] comm: ")) << out;
  EXPECT_FALSE(ReadLines(dir.File("Varkelon-M1_1.log")).empty());
}

TEST(HostEndToEndTest, DemoEndsOnSigtermLikeRunFor) {
  // Given the demonstration (no stations), SIGTERM (or SIGHUP: the terminal closed)
  // once it is green should set Terminate on both controls (status 0 in the PLC) and
  // exit 0.
  for (int signal_number : {SIGTERM, SIGHUP}) {
    TempDir dir;
    // A month's --run-for is taken; the signal comes first.
    HostProcess host({"--settings", Settings(dir), "--trace", "--run-for", "2592000"}, dir);
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(
        host.WaitForOutput("[M1_StampInspection_2] indicator: green", std::chrono::seconds(30)))
        << host.Out() << host.Err();
    host.Signal(signal_number);
    ASSERT_EQ(0, host.Wait(std::chrono::seconds(30))) << signal_number << host.Err();
    std::string out = host.Out();
    EXPECT_EQ("0", LastPlcWrite(out, "Ch1.M1_T_bstampin<.mM1_bsi_zustand1>")) << signal_number;
    EXPECT_EQ("0", LastPlcWrite(out, "Ch1.M1_T_bstampin<.mM1_bsi_zustand2>")) << signal_number;
    EXPECT_FALSE(ReadLines(dir.File("Varkelon-M1_1.log")).empty());
    EXPECT_FALSE(ReadLines(dir.File("Varkelon-M1_2.log")).empty());
  }
}

TEST(HostEndToEndTest, BadInputGivesOneMessageAndExitCodeTwo) {
  // Given bad input, should start nothing: one line on standard error naming the
  // fault, nothing on standard output, no log file, exit code 2.
  TempDir dir;
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--station", "M1"}, "malformed station 'M1'"},
      {{"--station", "M1:70000"}, "the number must be an integer from -32768 to 32767"},
      {{"--station", ":1"}, "the designation is empty"},
      {{"--panel", dir.File("missing.txt")}, "cannot read the panel file"},
      {{"--settings", dir.File("missing.ini")}, "cannot read the settings file"},
      {{"--screenshot", dir.File("x.png")}, "unknown option '--screenshot'"},
      {{"--station", std::string(300, 'M') + ":1"},
       "its log file name would have 315 characters (its lock file 320), over the file "
       "system's limit of 255"},
      {{"--panel", dir.File("utf16.txt")}, "is UTF-16 text"},
      {{"--panel", dir.File("twice.txt")},
       "station M1:1 is given twice: by '" + dir.File("twice.txt") + "' line 1 and by '" +
           dir.File("twice.txt") + "' line 3"},
      {{"--station", "M1:1", "--panel", dir.File("twice.txt")},
       "station M1:1 is given twice: by --station 'M1:1' and by '" + dir.File("twice.txt") +
           "' line 1"},
      {{"--run-for", "1e300"}, "--run-for takes at most 315360000 seconds (ten years)"},
      {{"--events", dir.File("none/events.csv")}, "its folder does not exist"},
  };
  WriteFile(dir.File("utf16.txt"), std::string("\xFF\xFEM\0001\0:\0001\0\r\0\n\0", 14));
  WriteFile(dir.File("twice.txt"), "M1:1\nM1:2\n M1:1 # again\n");
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--settings=" + Settings(dir)});
    if (c.args[0] == "--settings") args.erase(args.begin());
    HostProcess host(args, dir);
    ASSERT_TRUE(host.started());
    EXPECT_EQ(2, host.Wait(std::chrono::seconds(30))) << c.message;
    std::string err = host.Err();
    EXPECT_TRUE(Contains(err, c.message)) << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    EXPECT_EQ("", host.Out()) << c.message;
    EXPECT_FALSE(std::filesystem::exists(dir.File("Varkelon-M1_1.log"))) << c.message;
  }
}

TEST(HostEndToEndTest, ALogThatCannotBeWrittenIsSaidAndTheExchangeRuns) {
  // Given a log folder that does not exist, or a file where the folder should be,
  // should say so on standard error (one line naming the stations and the folder) and
  // in the --events file, one alarm per station, and run the exchange all the same.
  TempDir dir;
  WriteFile(dir.File("a-file"), "not a folder\n");
  static const struct {
    const char* folder;
    const char* words;
  } cases[] = {
      {"missing", "does not exist"},
      {"a-file", "is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string folder = dir.File(c.folder);
    const std::string ini = dir.File("host.ini");
    WriteFile(ini, "[General]\r\nLogfilePath=" + folder + "\r\nTimerTimeOut=1\r\n");
    const std::string events = dir.File(std::string("events-") + c.folder + ".csv");
    HostProcess host({"--station", "M1:1", "--station", "M1:2", "--settings", ini, "--run-for",
                      "1.5", "--events", events},
                     dir);
    ASSERT_TRUE(host.started());
    ASSERT_EQ(0, host.Wait(std::chrono::seconds(30))) << host.Err();
    std::string err = host.Err();
    EXPECT_TRUE(Contains(err,
                         "varkelon-host: warning: stations M1:1, M1:2 write no log: the "
                         "log folder '" +
                             folder + "' " + c.words))
        << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    EXPECT_TRUE(Contains(host.Out(), "[M1_StampInspection_2] comm: ")) << "the exchange runs";
    std::vector<std::string> rows = ReadLines(events);
    ASSERT_EQ(rows.size(), 3u) << ReadFile(events);
    EXPECT_EQ(
        rows[0],
        "Time,Station,Number,Description,Source,Context,End,Event,Alarm,Cause,Count,First,By");
    for (int i : {1, 2}) {
      EXPECT_TRUE(Contains(rows[i], ",M1:" + std::to_string(i) + ",")) << rows[i];
      EXPECT_TRUE(Contains(rows[i], folder)) << rows[i];
      EXPECT_TRUE(Contains(rows[i], ",LogfilePath,,raised,"))
          << "an alarm until it works: " << rows[i];
    }
  }
}

TEST(HostEndToEndTest, ASecondHostForAStationIsRefused) {
  // Given a host running M1:1 and M1:2, a second host for M1:2 should be refused with
  // one line naming the station, the first host's process and the lock file, exit 2
  // and start nothing; the first host's log holds one start only, and once it has
  // ended the station may be run again.
  TempDir dir;
  TempDir second_dir;  // the second host's output
  const std::string ini = Settings(dir);
  HostProcess first({"--station", "M1:1", "--station", "M1:2", "--settings", ini, "--run-for", "4"},
                    dir);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.WaitForOutput("[M1_StampInspection_2] heading:", std::chrono::seconds(30)))
      << first.Err();
  HostProcess second(
      {"--station", "M1:3", "--station", "M1:2", "--settings", ini, "--run-for", "1"}, second_dir);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(2, second.Wait(std::chrono::seconds(30)));
  std::string err = second.Err();
  EXPECT_TRUE(Contains(err, "varkelon-host: station M1:2 is refused: another process (pid "))
      << err;
  EXPECT_TRUE(Contains(err, dir.File("Varkelon-M1_2.log.lock"))) << err;
  EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
  EXPECT_EQ("", second.Out());
  EXPECT_FALSE(std::filesystem::exists(dir.File("Varkelon-M1_3.log"))) << "refused before Init";

  ASSERT_EQ(0, first.Wait(std::chrono::seconds(30))) << first.Err();
  std::vector<std::string> lines = ReadLines(dir.File("Varkelon-M1_2.log"));
  EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
              return Contains(l, "######################## START");
            }));
  HostProcess again({"--station", "M1:2", "--settings", ini, "--run-for", "0.5"}, second_dir);
  ASSERT_TRUE(again.started());
  EXPECT_EQ(0, again.Wait(std::chrono::seconds(30))) << again.Err();
}

TEST(HostEndToEndTest, StartsInTheLanguageOfTheEnvironmentUnlessOneWasKept) {
  // Given no kept language, should show the headings in the environment's language
  // (English when it asks for none the files hold); a kept language should win.
  static const struct {
    std::vector<std::string> environment;
    bool kept_english;
    const char* heading;
  } cases[] = {
      {{"LANG=de_DE.UTF-8"}, false, "M1_StampInspection_1 - Prüfstation 1"},
      {{"LANG=en_GB.UTF-8", "LANGUAGE=de"}, false, "M1_StampInspection_1 - Prüfstation 1"},
      {{"LC_ALL=C", "LANGUAGE=de"}, false, "M1_StampInspection_1 - Inspection station 1"},
      // Debian's default locale is not the C locale: LANGUAGE counts.
      {{"LANG=C.UTF-8", "LANGUAGE=de"}, false, "M1_StampInspection_1 - Prüfstation 1"},
      {{"LANG=fr_FR.UTF-8"}, false, "M1_StampInspection_1 - Inspection station 1"},
      {{"LANG=de_DE.UTF-8"}, true, "M1_StampInspection_1 - Inspection station 1"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string ini = Settings(dir);
    if (c.kept_english) WriteFile(ini, ReadFile(ini) + "[Panel]\r\nLanguage=en\r\n");
    std::vector<std::string> environment = {"LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "LANG="};
    environment.insert(environment.end(), c.environment.begin(), c.environment.end());
    HostProcess host({"--station", "M1:1", "--settings", ini, "--run-for", "0.5"}, dir,
                     environment);
    ASSERT_TRUE(host.started());
    ASSERT_EQ(0, host.Wait(std::chrono::seconds(30))) << host.Err();
    EXPECT_TRUE(Contains(host.Out(), std::string("heading: ") + c.heading))
        << c.environment[0] << " " << c.environment.back() << "\n"
        << host.Out();
  }
}

/// The number of lines of `text` that hold `part`.
size_t CountLines(const std::string& text, const std::string& part) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += Contains(line, part) ? 1 : 0;
  return n;
}

/// Waits until standard error holds `count` lines with `part`, at most `limit`.
bool WaitForErrorLines(const HostProcess& host, const std::string& part, size_t count,
                       std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (CountLines(host.Err(), part) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

/// Every line of a log is whole: "K; dd:mm:yyyy; hh:mm:ss; text" or the shortening's
/// "T; ...; File size reduced", each ending in CR LF, none glued onto a torn one.
void ExpectWholeLogLines(const std::string& log) {
  const std::string content = ReadFile(log);
  ASSERT_GE(content.size(), 2u) << log;
  EXPECT_EQ("\r\n", content.substr(content.size() - 2)) << log;
  for (const std::string& line : ReadLines(log)) {
    auto at = [&](size_t i, char c) { return line.size() > i && line[i] == c; };
    const bool ordinary = line.size() >= 25 && std::isalpha(static_cast<unsigned char>(line[0])) &&
                          at(1, ';') && at(5, ':') && at(8, ':') && at(13, ';') && at(17, ':') &&
                          at(20, ':') && at(23, ';') && at(24, ' ');
    const bool reduced = line.rfind("T; ", 0) == 0 && Contains(line, "; File size reduced");
    EXPECT_TRUE(ordinary || reduced) << log << ": " << line;
    EXPECT_EQ(std::string::npos, line.find_first_of("\r\n")) << log << ": " << line;
  }
}

TEST(HostEndToEndTest, FullLogDiskAndRemovedLogFolderLeaveTheExchangeGoing) {
  // Given three stations logging at level 3 onto a small tmpfs, a disk that fills up and
  // gets room again, then the log folder removed and made again: the exchange should go
  // on throughout, each log's fault be told once per cause on standard error, and the
  // logs resume with whole lines only; the alarm list holds an alarm per cause that
  // clears.
  std::string why;
  if (!test::OwnMounts(why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string disk = dir.File("disk");
  test::ScopedMount mount = test::ScopedMount::Tmpfs(disk, "1m");
  ASSERT_TRUE(mount.ok());
  const std::string logs = disk + "/logs";
  std::filesystem::create_directory(logs);
  const std::string ini = dir.File("host.ini");
  WriteFile(ini, "[General]\r\nLogfilePath=" + logs + "\r\nLogfileLevel=3\r\nTimerTimeOut=1\r\n");
  const std::string events = dir.File("events.csv");
  HostProcess host({"--station", "M1:1", "--station", "M1:2", "--station", "M1:3", "--settings",
                    ini, "--trace", "--run-for", "60", "--events", events},
                   dir);
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(
      host.WaitForOutput("[M1_StampInspection_3] indicator: green", std::chrono::seconds(30)))
      << host.Err();
  const std::string full = "No space left on device";
  const std::string gone = "No such file or directory";
  const std::string again = "' is written again";

  ASSERT_TRUE(test::FillUp(disk));
  const size_t out_before = host.Out().size();
  ASSERT_TRUE(WaitForErrorLines(host, full, 3, std::chrono::seconds(20))) << host.Err();
  // Lines go on failing meanwhile, and the exchange goes on: new arrays reach the PLC.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const std::string while_full = host.Out().substr(out_before);
  for (const char* n : {"1", "2", "3"}) {
    EXPECT_TRUE(Contains(while_full,
                         std::string("PLC write Ch1.M1_T_bstampin<.mM1_bsi_datazs") + n + "> = {"))
        << n;
  }
  std::filesystem::remove(disk + "/filler");
  ASSERT_TRUE(WaitForErrorLines(host, again, 3, std::chrono::seconds(20))) << host.Err();

  std::filesystem::remove_all(logs);
  ASSERT_TRUE(WaitForErrorLines(host, gone, 3, std::chrono::seconds(20))) << host.Err();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::filesystem::create_directory(logs);
  ASSERT_TRUE(WaitForErrorLines(host, again, 6, std::chrono::seconds(20))) << host.Err();

  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait(std::chrono::seconds(30))) << host.Err();
  const std::string err = host.Err();
  for (const char* n : {"1", "2", "3"}) {
    const std::string log = logs + "/Varkelon-M1_" + n + ".log";
    ExpectWholeLogLines(log);
    EXPECT_EQ(
        1u, CountLines(err, "varkelon-host: cannot append to the log file '" + log + "': " + full))
        << err;
    EXPECT_EQ(1u, CountLines(err, "cannot append to the log file '" + log + "': " + gone)) << err;
    EXPECT_EQ(2u, CountLines(err, "varkelon-host: the log file '" + log + again)) << err;
    EXPECT_EQ(
        "0", LastPlcWrite(host.Out(), std::string("Ch1.M1_T_bstampin<.mM1_bsi_zustand") + n + ">"));
    // In the alarm list: an alarm per cause under the station, a line as it was raised
    // and one as it cleared.
    for (const std::string& cause : {full, gone}) {
      std::vector<std::string> rows;
      for (const std::string& row : ReadLines(events)) {
        if (Contains(row, std::string(",M1:") + n + ",") && Contains(row, cause))
          rows.push_back(row);
      }
      ASSERT_EQ(2u, rows.size()) << ReadFile(events);
      EXPECT_TRUE(Contains(rows[0], "Lines of the log are lost: the log file " + log)) << rows[0];
      EXPECT_TRUE(Contains(rows[0], ",,raised,")) << "no end yet: " << rows[0];
      EXPECT_TRUE(Contains(rows[1], ",cleared,")) << "its end: " << rows[1];
    }
  }
}

TEST(HostEndToEndTest, HelpPrintsTheUsage) {
  // Given --help, should print the usage with every option and exit 0.
  TempDir dir;
  HostProcess host({"--help"}, dir);
  ASSERT_TRUE(host.started());
  EXPECT_EQ(0, host.Wait(std::chrono::seconds(30)));
  std::string out = host.Out();
  for (const char* option : {"--station", "--panel", "--settings", "--run-for", "--trace"}) {
    EXPECT_TRUE(Contains(out, option)) << option;
  }
}

}  // namespace
}  // namespace vk
