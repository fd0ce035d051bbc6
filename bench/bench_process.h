#pragma once

// Programs a benchmark runs beside itself (varkelon-host, the simulators, a bridge of
// its own): started with posix_spawn, their output in files, their CPU time read from
// /proc, stopped by their pid.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vk::bench {

/// The CPU time of every thread of a process so far, in seconds (the scheduler's
/// nanoseconds, so short runs measure as well as long ones); 0 once it is gone.
inline double CpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  double total = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e9;
  }
  closedir(dir);
  return total;
}

/// A program with its standard output and error in files; killed by its pid when
/// the object goes, unless it has ended.
class Program {
 public:
  Program(const std::string& program, const std::vector<std::string>& args, const std::string& out,
          const std::string& err)
      : out_(out), err_(err) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, raw.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() { Kill(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  bool Alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      exit_status_ = status;
      return false;
    }
    return true;
  }
  /// SIGTERM, then waits at most `limit`; true when it ended with exit status 0.
  bool Stop(std::chrono::seconds limit) {
    if (pid_ <= 0) return WIFEXITED(exit_status_) && WEXITSTATUS(exit_status_) == 0;
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (Alive() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      Kill();
      return false;
    }
    return WIFEXITED(exit_status_) && WEXITSTATUS(exit_status_) == 0;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  std::string Out() const { return Read(out_); }
  std::string Err() const { return Read(err_); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string out_, err_;
  pid_t pid_ = 0;
  int exit_status_ = 0;
};

/// Waits until `done` holds, polling every `step`, at most `limit`.
template <class Done>
bool WaitFor(Done done, std::chrono::milliseconds limit,
             std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace vk::bench
