/*
 * Provides the default services of the process and one PLC object per thread, along with the
 * wording of error and file-fault messages. Env() builds a single Environment on first use, and
 * Now() and Plc() go through whatever it holds at that moment. The PLC factory therefore has to be
 * installed before a thread first calls Plc(); replacing it later leaves existing objects alone
 * until ReleasePlcForThisThread is called on their thread.
 */
#include "platform/environment.h"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/posix_file.h"
#include "platform/runtime_error.h"

extern char** environ;

namespace vk {

// Puts the settings beside the library: folder /opt/x and base name DI_Varkelon give
// /opt/x/DI_Varkelon.ini.
std::string ModuleInfo::SettingsFile() {
  return (std::filesystem::path(LibraryFolder()) / (LibraryBaseName() + ".ini")).string();
}

std::string FileFault::Text() const {
  const char* what = action == Action::WriteSettings ? "the settings file '" : "the log file '";
  const std::string name = what + file + "'";
  // Error 0 reports the end of a fault, so the text says that the file works again.
  if (error == 0) {
    return name + (action == Action::ShortenLog ? " is shortened again" : " is written again");
  }
  const std::string reason = FileErrorText(error);
  switch (action) {
    case Action::AppendLog:
      return "cannot append to " + name + ": " + reason +
             "; its lines are lost until it can be written";
    case Action::ShortenLog:
      return "cannot shorten " + name + ": " + reason +
             "; it grows past its size limit until it can be shortened";
    case Action::WriteSettings:
      break;
  }
  return "cannot write " + name + ": " + reason + "; the setting is not kept";
}

namespace {

struct StderrMessageBox : MessageBox {
  void ShowOk(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
};

struct StderrErrorSink : ErrorSink {
  void ErrMessage(double number, const std::string& description, const std::string& source,
                  const std::string& text, bool first) override {
    std::fprintf(stderr, "%s\n", ErrorReportLine(number, description, source, text, first).c_str());
  }
};

struct PosixProcessStarter : ProcessStarter {
  // Returns the process id as the handle, or 0 when nothing was started. The argument array points
  // into `argv` and needs the closing null pointer; the program is looked up through PATH and
  // inherits this process's environment.
  int64_t Start(const std::vector<std::string>& argv) override {
    if (argv.empty()) return 0;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return 0;
    return pid;
  }

  // Polls without blocking, so a time of 0 makes exactly one check, and a time-out can come a few
  // milliseconds late because of the sleep. Ended means that the child has been reaped, so a
  // second wait on the same handle normally gives Failed.
  WaitResult WaitFor(int64_t handle, int milliseconds) override {
    // waitpid takes 0 and negative numbers as groups of children or any child, so such a handle
    // must not reach it.
    if (handle <= 0) return WaitResult::Failed;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
      int status = 0;
      pid_t r = waitpid(static_cast<pid_t>(handle), &status, WNOHANG);
      if (r == static_cast<pid_t>(handle)) return WaitResult::Ended;
      // An interrupted call is no failure; the loop tries again until the deadline.
      if (r < 0 && errno != EINTR) return WaitResult::Failed;
      if (std::chrono::steady_clock::now() >= deadline) return WaitResult::TimedOut;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void Close(int64_t) override {}
};

struct DlModuleInfo : ModuleInfo {
  std::string LibraryFolder() override {
    Dl_info info{};
    // Looks up the address of a function of this library, which yields the path of the file it was
    // loaded from. Links are resolved where possible; otherwise the path is used as loaded, and
    // without any path the current folder serves.
    if (dladdr(reinterpret_cast<void*>(&MakeStderrErrorSink), &info) != 0 &&
        info.dli_fname != nullptr) {
      std::error_code ec;
      auto p = std::filesystem::weakly_canonical(info.dli_fname, ec);
      if (ec) p = info.dli_fname;
      return p.parent_path().string();
    }
    return std::filesystem::current_path().string();
  }
  std::string LibraryBaseName() override { return "DI_Varkelon"; }
};

}  // namespace

std::unique_ptr<ErrorSink> MakeStderrErrorSink() { return std::make_unique<StderrErrorSink>(); }

// For 429, "d", "s", "a###ctx" and first = true the line is "error 429 (d) from s [first] in ctx".
std::string ErrorReportLine(double number, const std::string& description,
                            const std::string& source, const std::string& text, bool first) {
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.0f", number);
  const std::string context = ReportContext(text);
  return "error " + std::string(shown) + " (" + description + ") from " + source +
         (first ? " [first]" : "") + (context.empty() ? "" : " in " + context);
}

std::string ReportContext(const std::string& report_text) {
  size_t cut = report_text.rfind("###");
  // A text ending in "###" gives an empty context, for which ErrorReportLine leaves out " in ".
  return cut == std::string::npos ? report_text : report_text.substr(cut + 3);
}

Environment& Env() {
  static SystemClock clock;
  static StderrMessageBox box;
  static PosixProcessStarter processes;
  static DlModuleInfo module;
  // The services are statics declared before this one, so the pointers stored here refer to
  // objects that outlive the call.
  static Environment env = [] {
    Environment e;
    e.clock = &clock;
    e.message_box = &box;
    e.processes = &processes;
    e.module = &module;
    e.error_sink_factory = [] { return MakeStderrErrorSink(); };
    return e;
  }();
  return env;
}

DateTime Now() { return Ref(Env().clock).Now(); }
DateTime CurrentTimeOfDay() { return TimeOfDay(Now()); }

namespace {

/// The thread's PLC object and its serial, in one thread-local (a lookup of its own in a
/// shared library, made several times a tick).
struct ThreadPlc {
  std::unique_ptr<PlcVariables> plc;
  uint64_t serial = 0;
};
thread_local ThreadPlc t_plc;
// Shared by all threads, hence atomic. It is raised before use, so the first object gets 1 and 0
// never names one.
std::atomic<uint64_t> g_plc_serials{0};

}  // namespace

PlcVariables& Plc(uint64_t& serial) {
  ThreadPlc& t = t_plc;
  // A missing or failing factory leaves the thread without an object, so the next call tries
  // again. The serial is taken only once an object exists.
  if (!t.plc) {
    auto& factory = Env().plc_factory;
    if (!factory) throw RuntimeError(err::kCannotCreate, "No PLC-variable backend installed");
    t.plc = factory();
    if (!t.plc) Raise(err::kCannotCreate);
    t.serial = ++g_plc_serials;
  }
  serial = t.serial;
  return *t.plc;
}

PlcVariables& Plc() {
  uint64_t serial = 0;
  return Plc(serial);
}

// References obtained from Plc() on this thread dangle afterwards. The next Plc() creates a new
// object with a new serial; other threads keep theirs.
void ReleasePlcForThisThread() { t_plc.plc.reset(); }

}  // namespace vk
