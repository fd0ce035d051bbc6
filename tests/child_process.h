#pragma once

// A program of this product run as a child process (posix_spawn, no shell), with
// its standard output and error in files, for the tests that run the hosts.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test.h"

extern char** environ;

namespace vk::test {

class ChildProcess {
 public:
  /// Starts `program` with `args`; standard input is /dev/null, output and error go
  /// to files of `dir` (with `error_to_output` both to the output's, as systemd gives
  /// a service one stream for both). `environment` entries ("NAME=value") replace the
  /// inherited variables of those names; "NAME=" alone removes one.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const TempDir& dir,
               const std::vector<std::string>& environment = {}, bool error_to_output = false)
      : out_(dir.File("stdout.txt")), err_(dir.File("stderr.txt")) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    std::vector<std::string> env = Environment(environment);
    std::vector<char*> raw_env;
    for (std::string& e : env) raw_env.push_back(e.data());
    raw_env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (error_to_output) {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0644);
    }
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, raw.data(), raw_env.data()) != 0) {
      pid_ = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
  }

  ~ChildProcess() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signal_number) { kill(pid_, signal_number); }

  /// Waits for the end, at most `limit`; the exit code, or -1 when the program did
  /// not end (it is then killed) or did not exit normally.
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

  /// Without waiting: once the program has ended, its exit code (-1 when it did not exit
  /// normally); until then nothing.
  std::optional<int> Exited() {
    if (!ended_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
      ended_ = true;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return exit_code_;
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
  static std::vector<std::string> Environment(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const std::string& c : changes) replaced = replaced || name_of(c) == name_of(entry);
      if (!replaced) env.push_back(entry);
    }
    for (const std::string& c : changes) {
      if (c.size() > name_of(c).size() + 1) env.push_back(c);
    }
    return env;
  }

  std::string out_, err_;
  pid_t pid_ = 0;
  bool ended_ = false;
  int exit_code_ = -1;  // once Exited found the end
};

/// The value of the last "PLC write NAME = VALUE" line of a trace.
inline std::string LastPlcWrite(const std::string& out, const std::string& name) {
  std::istringstream in(out);
  std::string line, last;
  const std::string prefix = "PLC write " + name + " = ";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) last = line.substr(prefix.size());
  }
  return last;
}

}  // namespace vk::test
