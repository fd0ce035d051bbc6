#pragma once

// Debian's mosquitto broker and its command-line clients, run by a test itself: a
// broker on a free port of 127.0.0.1 with a generated configuration, stopped by its
// pid; the clients (peers nobody here wrote) to check what is on the wire.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test.h"

extern char** environ;

namespace vk::test {

/// A TCP port of 127.0.0.1 that was free when asked.
inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

/// Whether 127.0.0.1:`port` accepts a connection now.
inline bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

/// Polls `condition` every 10 ms until it holds or `limit` has passed.
template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

/// How a test's broker is set up.
struct BrokerOptions {
  bool persistence = false;  // keeps retained messages across a Stop and Start
  bool allow_anonymous = true;
  std::vector<std::string> listener_lines;  // e.g. "cafile ...", "password_file ..."
  int port = 0;                             // 0: a free one
};

/// mosquitto on 127.0.0.1, listening on one port for its whole life (a restart keeps
/// the port). Its configuration and log lie in a folder of its own.
class Broker {
 public:
  using Options = BrokerOptions;
  Broker() : Broker(BrokerOptions()) {}
  explicit Broker(Options options) : options_(std::move(options)), port_(options_.port) {
    started_once_ = port_ != 0;
  }
  ~Broker() {
    Resume();
    Kill();
  }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  /// Starts the broker and waits until it accepts connections (at most 5 s). The first
  /// start takes a free port (trying again if another program took it meanwhile).
  bool Start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (!started_once_) port_ = FreeLoopbackPort();
      WriteConfig();
      if (Spawn() &&
          WaitUntil([&] { return Accepts(port_) || Ended(); }, std::chrono::milliseconds(5000)) &&
          !Ended()) {
        started_once_ = true;
        return true;
      }
      Kill();
    }
    return false;
  }

  /// SIGTERM, as a service stop: the broker ends cleanly (and saves its retained
  /// messages when persistent).
  void Stop() { End(SIGTERM); }
  /// SIGKILL: the broker is gone at once.
  void Kill() { End(SIGKILL); }
  /// SIGSTOP / SIGCONT: the broker keeps its connections but answers nothing.
  void Pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
  }
  void Resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }

  int port() const { return port_; }
  std::string Port() const { return std::to_string(port_); }
  bool running() const { return pid_ > 0; }
  const TempDir& dir() const { return dir_; }
  std::string Log() const { return ReadFile(dir_.File("mosquitto.log")); }

 private:
  void WriteConfig() {
    std::string c = "listener " + std::to_string(port_) + " 127.0.0.1\n";
    for (const std::string& line : options_.listener_lines) c += line + "\n";
    c += std::string("allow_anonymous ") + (options_.allow_anonymous ? "true" : "false") + "\n";
    c += "set_tcp_nodelay true\n";
    if (options_.persistence) {
      c += "persistence true\npersistence_location " + dir_.path.string() + "/\n";
    } else {
      c += "persistence false\n";
    }
    c += "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\n"
         "log_type information\nconnection_messages true\n";
    // As root mosquitto would change to its own user, which cannot read this folder.
    if (::geteuid() == 0) c += "user root\n";
    WriteFile(dir_.File("mosquitto.conf"), c);
  }

  bool Spawn() {
    std::string program = "/usr/sbin/mosquitto";
    std::string config = dir_.File("mosquitto.conf");
    std::string flag = "-c";
    std::vector<char*> argv = {program.data(), flag.data(), config.data(), nullptr};
    std::string log = dir_.File("mosquitto.log");
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
      pid_ = 0;
      return false;
    }
    if (pid_ == 0) {
      // Only async-signal-safe calls here. The broker ends with the test process, even
      // when that one crashes.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (in < 0 || out < 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(program.c_str(), argv.data(), environ);
      ::_exit(127);
    }
    return true;
  }

  bool Ended() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      return true;
    }
    return false;
  }

  void End(int signal_number) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal_number);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  Options options_;
  TempDir dir_;
  int port_ = 0;
  bool started_once_ = false;
  pid_t pid_ = 0;
};

/// One run of a command-line client of the broker, ended within `limit`.
struct ToolRun {
  int exit_code = -1;
  std::string out, err;
};

/// What a test does while a tool runs: with nothing given it sleeps; a test that plays a
/// host serves its own loop, as a host's loop would go on meanwhile. Called again and
/// again, each time for a short while.
using WhileWaiting = std::function<void()>;

inline ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::seconds limit = std::chrono::seconds(10),
                       const WhileWaiting& meanwhile = nullptr) {
  TempDir dir;
  ChildProcess child(program, args, dir);
  ToolRun run;
  if (!child.started()) return run;
  if (meanwhile) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!child.Exited() && std::chrono::steady_clock::now() < deadline) meanwhile();
    run.exit_code = child.Exited().value_or(-1);
  } else {
    run.exit_code = child.Wait(limit);
  }
  run.out = child.Out();
  run.err = child.Err();
  return run;
}

/// mosquitto_pub to the broker, with `args` after the address (-t, -m, -r, ...).
inline ToolRun MosquittoPub(const Broker& broker, std::vector<std::string> args,
                            const WhileWaiting& meanwhile = nullptr) {
  args.insert(args.begin(), {"-h", "127.0.0.1", "-p", broker.Port(), "-q", "1"});
  return RunTool("/usr/bin/mosquitto_pub", args, std::chrono::seconds(10), meanwhile);
}

/// mosquitto_sub: waits for `count` messages on `topic` (retained ones included), at
/// most `seconds`; its output is the payloads, one a line ("-v": topic first).
inline ToolRun MosquittoSub(const Broker& broker, const std::string& topic, int count, int seconds,
                            std::vector<std::string> more = {},
                            const WhileWaiting& meanwhile = nullptr) {
  std::vector<std::string> args = {
      "-h", "127.0.0.1",           "-p", broker.Port(),          "-t", topic,
      "-C", std::to_string(count), "-W", std::to_string(seconds)};
  args.insert(args.end(), more.begin(), more.end());
  return RunTool("/usr/bin/mosquitto_sub", args, std::chrono::seconds(seconds + 5), meanwhile);
}

}  // namespace vk::test
