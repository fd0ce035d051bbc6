// varkelon-host run as a program: the exchange on the simulation from end to end,
// checked in its log files and its output, and its answers to bad input.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test.h"

extern char** environ;

namespace vk {
namespace {

using test::ReadFile;
using test::ReadLines;
using test::TempDir;
using test::WriteFile;

const std::string kHost = VARKELON_BIN_DIR "/varkelon-host";

/// A run of the host with its standard output and error in files of `dir`.
class HostProcess {
 public:
  HostProcess(const std::vector<std::string>& args, const TempDir& dir)
      : out_(dir.File("stdout.txt")), err_(dir.File("stderr.txt")) {
    std::vector<std::string> argv = {kHost};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, kHost.c_str(), &actions, nullptr, raw.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~HostProcess() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  void Signal(int signal_number) { kill(pid_, signal_number); }

  /// Waits for the end, at most `limit`; the exit code, or -1 when the host did not
  /// end (it is then killed) or did not exit normally.
  int Wait(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  /// Waits until standard output holds `text`, at most `limit`.
  bool WaitForOutput(const std::string& text, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Out().find(text) != std::string::npos) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return Out().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = 0;
  bool ended_ = false;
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

/// The value of the last "PLC write NAME = VALUE" line of a trace.
std::string LastPlcWrite(const std::string& out, const std::string& name) {
  std::istringstream in(out);
  std::string line, last;
  const std::string prefix = "PLC write " + name + " = ";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) last = line.substr(prefix.size());
  }
  return last;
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
  EXPECT_TRUE(Contains(out, "[M1_StampInspection_2] comm: ")) << out;
  EXPECT_TRUE(Contains(out, "PLC write Ch1.M1_T_bstampin<.mM1_bsi_datazs1> = {")) << out;
  EXPECT_TRUE(Contains(out, "Server write M1_StampInspection_1\\Data_FromPlc = {")) << out;
  EXPECT_EQ("0", LastPlcWrite(out, "Ch1.M1_T_bstampin<.mM1_bsi_zustand1>"));
  EXPECT_EQ("0", LastPlcWrite(out, "Ch1.M1_T_bstampin<.mM1_bsi_zustand2>"));
}

TEST(HostEndToEndTest, DemoEndsOnSigtermLikeRunFor) {
  // Given the demonstration (no stations), SIGTERM once it is green should set
  // Terminate on both controls (status 0 in the PLC) and exit 0.
  TempDir dir;
  HostProcess host({"--settings", Settings(dir), "--trace"}, dir);
  ASSERT_TRUE(host.started());
  ASSERT_TRUE(
      host.WaitForOutput("[M1_StampInspection_2] indicator: green", std::chrono::seconds(30)))
      << host.Out() << host.Err();
  host.Signal(SIGTERM);
  ASSERT_EQ(0, host.Wait(std::chrono::seconds(30))) << host.Err();
  std::string out = host.Out();
  EXPECT_EQ("0", LastPlcWrite(out, "Ch1.M1_T_bstampin<.mM1_bsi_zustand1>"));
  EXPECT_EQ("0", LastPlcWrite(out, "Ch1.M1_T_bstampin<.mM1_bsi_zustand2>"));
  EXPECT_FALSE(ReadLines(dir.File("Varkelon-M1_1.log")).empty());
  EXPECT_FALSE(ReadLines(dir.File("Varkelon-M1_2.log")).empty());
}

TEST(HostEndToEndTest, BadInputGivesOneMessageAndExitCodeTwo) {
  // Given bad input, should start nothing: one line on standard error naming the
  // fault, nothing on standard output, no log file, exit code 2.
  TempDir dir;
  struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"--station", "M1"}, "malformed station 'M1'"},
      {{"--station", "M1:70000"}, "the number must be an integer from -32768 to 32767"},
      {{"--station", ":1"}, "the designation is empty"},
      {{"--panel", dir.File("missing.txt")}, "cannot read the panel file"},
      {{"--settings", dir.File("missing.ini")}, "cannot read the settings file"},
  };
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
