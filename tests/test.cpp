/*
 * Prepares and undoes what a test needs from the system: scratch files, private mounts, a full
 * disk, unprivileged child processes and the faked environment. OwnMounts has to succeed before a
 * ScopedMount is made, so that the mounts stay out of the host's view. RunAsNobody and
 * NobodyProcess share one fork helper and one wait helper; the first waits at once, the second
 * kills and reaps later. CoreTest points the global environment at its own members in SetUp, and
 * TearDown removes the hooks that capture the fixture.
 */
#include "test.h"

#include <fstream>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/file_faults.h"

namespace vk::test {

TempDir::TempDir() {
  std::random_device rd;
  path = std::filesystem::temp_directory_path() /
         ("varkelon-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::string all = ReadFile(path);
  std::vector<std::string> lines;
  size_t pos = 0;
  // "a\r\nb\r\n" gives {"a", "b"}: a final CR LF adds no empty line, and a lone LF stays inside
  // its line.
  while (pos < all.size()) {
    size_t end = all.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(all.substr(pos));
      break;
    }
    lines.push_back(all.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

bool OwnMounts(std::string& why) {
  static int done = 0;  // 1: own namespace, -1: failed
  static std::string reason;
  if (done == 0) {
    // Each step runs only if the one before succeeded, and the outcome is kept for the whole
    // process. Without the private remount, shared propagation could carry test mounts back to the
    // parent namespace.
    if (::geteuid() != 0) {
      reason = "needs root to mount a file system for the test";
    } else if (::unshare(CLONE_NEWNS) != 0) {
      reason = std::string("cannot make a mount namespace: ") + std::strerror(errno);
    } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      reason = std::string("cannot make the mounts private: ") + std::strerror(errno);
    }
    done = reason.empty() ? 1 : -1;
  }
  why = reason;
  return done == 1;
}

ScopedMount ScopedMount::Tmpfs(const std::string& target, const std::string& size) {
  std::filesystem::create_directories(target);
  const std::string options = "size=" + size + ",mode=0777";
  if (::mount("tmpfs", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    return ScopedMount("");
  }
  return ScopedMount(target);
}

ScopedMount ScopedMount::ReadOnlyBind(const std::string& folder) {
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return ScopedMount("");
  }
  ScopedMount m(folder);
  // The bind is made first and turned read-only by a remount; if that fails, the destructor of `m`
  // detaches the bind.
  if (!m.SetWritable(false)) return ScopedMount("");
  return m;
}

bool ScopedMount::SetWritable(bool writable) {
  const unsigned long flags = MS_REMOUNT | MS_BIND | (writable ? 0 : MS_RDONLY);
  return ::mount(nullptr, target_.c_str(), nullptr, flags, nullptr) == 0;
}

ScopedMount::~ScopedMount() {
  // An empty target marks a failed or moved-from mount, so nothing is detached twice.
  if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
}

bool FillUp(const std::string& folder, const std::string& name) {
  const std::string path = (std::filesystem::path(folder) / name).string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  bool full = false;
  // Blocks while they fit, then single bytes for the last part of a page.
  for (size_t size : {block.size(), size_t{1}}) {
    // The cap bounds the block pass at 4096 * 2^20 bytes, 4 GiB, so a large file system ends the
    // loop without being full.
    for (int i = 0; i < 1 << 20; ++i) {
      if (::write(fd, block.data(), size) < static_cast<ssize_t>(size)) {
        full = errno == ENOSPC;
        break;
      }
    }
  }
  ::close(fd);
  return full;
}

namespace {

/// The child's pid (-1 when the fork failed); the child runs `body` as nobody and ends
/// with its result.
pid_t ForkAsNobody(const std::function<int()>& body) {
  const uid_t nobody = 65534;
  // Flushed before the fork, or the child would inherit buffered output and print it again.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Groups go first, because giving up the root uid also gives up the right to change them.
  if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
      ::setresuid(nobody, nobody, nobody) != 0) {
    ::_exit(126);
  }
  // Stays 125 when `body` throws; the exception must not unwind into the child's copy of the test
  // runner.
  int code = 125;
  try {
    code = body();
  } catch (...) {
  }
  std::fflush(nullptr);
  ::_exit(code);
}

int ExitCode(pid_t pid, int options) {
  int status = 0;
  if (::waitpid(pid, &status, options) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int RunAsNobody(const std::function<int()>& body) {
  pid_t pid = ForkAsNobody(body);
  return pid < 0 ? -1 : ExitCode(pid, 0);
}

NobodyProcess::NobodyProcess(const std::function<int()>& body) : pid_(ForkAsNobody(body)) {}

NobodyProcess::~NobodyProcess() { Stop(); }

int NobodyProcess::Stop() {
  // Also keeps -1 away from kill, where it would signal every process the caller may signal.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGKILL);
  // A child that ended earlier remains a zombie until this wait, so its own exit code is still
  // returned; one killed by the signal gives -1.
  const int code = ExitCode(pid_, 0);
  pid_ = -1;
  return code;
}

void CoreTest::SetUp() {
  vk::Report() = ReportState{};
  ForgetFileFaults();
  ReleasePlcForThisThread();
  module.folder = dir.path.string();
  Environment& env = Env();
  env.clock = &clock;
  env.message_box = &message_box;
  env.processes = &processes;
  env.module = &module;
  env.server = &server;
  env.error_sink_factory = [this]() -> std::unique_ptr<ErrorSink> {
    if (sink_fails_to_create) throw FakeFailure("no sink");
    return std::make_unique<FakeSink>(&reports);
  };
  env.plc_factory = [this]() -> std::unique_ptr<PlcVariables> {
    auto p = std::make_unique<FakePlc>();
    // Borrowed pointer: it is valid only until the thread's PLC object is released.
    plc = p.get();
    return p;
  };
  env.file_fault = [this](const FileFault& fault) { file_faults.push_back(fault); };
}

void CoreTest::TearDown() {
  // Destroys the fake PLC before the pointer to it is cleared.
  ReleasePlcForThisThread();
  plc = nullptr;
  vk::Report() = ReportState{};
  Environment& env = Env();
  env.server = nullptr;
  env.error_sink_factory = [] { return MakeStderrErrorSink(); };
  env.plc_factory = nullptr;
  env.file_fault = nullptr;
  ForgetFileFaults();
}

FakePlc& CoreTest::Plc() {
  vk::Plc();
  return *plc;
}

}  // namespace vk::test
