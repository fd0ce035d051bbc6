/*
 * Takes a host from its command line to a running exchange and stops it in order. PrepareHost and
 * StartExchange return an exit status when the program should end there, or nothing when it may go
 * on. Signals, the timer and direct calls meet in HostRun::Stop, which acts once. A signal gets
 * there through a pipe that a notifier reads in the event loop. HostRun watches that pipe only if
 * it is open already, so PrepareHost has to come before the HostRun is made.
 */
#include "common/host_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/station_tags.h"
#include "control/stamp.h"

namespace vk::host {

namespace {

// The signal handler only writes the signal's number here; the event loop reads it.
int g_signal_pipe[2] = {-1, -1};

// Only async-signal-safe calls such as write are allowed here. A full pipe drops the byte, which
// costs nothing: the bytes waiting in it already cause the stop. errno is restored for the
// interrupted code.
extern "C" void OnStopSignal(int signal_number) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool InstallStopSignals() {
  // Non-blocking, so the handler cannot hang on a full pipe and HostRun's read loop ends on an
  // empty one.
  if (g_signal_pipe[0] < 0 && pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // A closed terminal (SIGHUP) ends the run like Ctrl-C, so the PLC still sees status
  // 0; a reader that went away (`| head`) only loses the printed lines.
  std::signal(SIGPIPE, SIG_IGN);
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0 &&
         sigaction(SIGHUP, &action, nullptr) == 0;
}

HostRun::HostRun() {
  if (g_signal_pipe[0] < 0) return;
  signals_ = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, &context_);
  QObject::connect(signals_, &QSocketNotifier::activated, &context_, [this] {
    unsigned char byte = 0;
    while (read(g_signal_pipe[0], &byte, 1) == 1) {
    }
    Stop();
  });
}

HostRun::~HostRun() = default;

// Only the pointer is kept: the control must live until Stop has run.
void HostRun::AddControl(Stamp& stamp) { controls_.push_back(&stamp); }

void HostRun::StopAfter(double seconds, std::function<void()> before_stop) {
  // The delay is cut to whole milliseconds: 1.5 s gives 1500, 0.0004 s gives 0.
  QTimer::singleShot(static_cast<int>(seconds * 1000), Qt::PreciseTimer, &context_,
                     [this, before_stop = std::move(before_stop)] {
                       if (stopping_) return;
                       if (before_stop) before_stop();
                       Stop();
                     });
}

void HostRun::Stop() {
  if (stopping_) return;
  // Set before the callback and the controls run, so a Stop called from one of them returns at
  // once.
  stopping_ = true;
  if (on_stopping) on_stopping();
  for (Stamp* stamp : controls_) {
    bool value = true;
    stamp->Terminate(value);
  }
  if (QCoreApplication* app = QCoreApplication::instance()) {
    // Queued, so that a Stop made before the event loop runs still ends it; a direct quit would be
    // lost then.
    QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
  }
}

void PrintOutputLine(const std::string& line, Priority priority) {
  static bool reader_gone = false;
  static const bool to_journal = IsJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"));
  if (reader_gone) return;
  errno = 0;
  const std::string shown = OutputLine(line, priority, to_journal) + "\n";
  if (std::fputs(shown.c_str(), stdout) == EOF || std::fflush(stdout) == EOF) {
    // SIGPIPE is ignored, so a closed reader shows as EPIPE. The flag goes up before the signal,
    // so lines printed while stopping are dropped. After other errors the next line tries again.
    if (errno == EPIPE) {
      reader_gone = true;
      std::raise(SIGTERM);
    }
  }
}

std::optional<int> PrepareHost(const char* program, HostKind kind,
                               const std::vector<std::string>& args, HostOptions& options) {
  std::string error;
  if (!ParseCommandLine(args, options, error, kind)) {
    PrintDiagnostic(std::string(program) + ": " + error + " (see --help)", Priority::Error);
    return 2;
  }
  // Answered before the environment is read, so a bad settings variable cannot block the help.
  if (options.help) {
    std::fputs(UsageText(program, kind).c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("%s %s\n", program, VARKELON_VERSION);
    return 0;
  }
  // The option wins over the environment.
  if (options.settings_file.empty() &&
      !SettingsFromEnvironment(std::getenv("VARKELON_SETTINGS"), options, error)) {
    PrintDiagnostic(std::string(program) + ": " + error, Priority::Error);
    return 2;
  }
  if (options.stations.empty()) options.stations = DemoStations();
  if (!options.write_tag_map.empty()) {
    if (!WriteStationTagMap(options.stations, options.write_tag_map, program, error)) {
      PrintDiagnostic(std::string(program) + ": " + error, Priority::Error);
      return 2;
    }
    return 0;
  }
  // Lines as they happen, also when standard output is a file or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!InstallStopSignals()) {
    PrintDiagnostic(std::string(program) + ": cannot set up the signal handling", Priority::Error);
    return 1;
  }
  return std::nullopt;
}

std::optional<int> StartExchange(const char* program, const HostOptions& options,
                                 ExchangeRuntime& runtime) {
  std::string error;
  if (!runtime.SelectBackends(options.server, options.plc, error)) {
    // A backend may find several faults (a tag map's rows): one line each.
    size_t start = 0;
    // "a\nb" has size 3: the pieces start at 0 and 2, then start is 4 and the loop ends. An empty
    // message still prints one line.
    while (start <= error.size()) {
      size_t end = error.find('\n', start);
      if (end == std::string::npos) end = error.size();
      PrintDiagnostic(std::string(program) + ": " + error.substr(start, end - start),
                      Priority::Error);
      start = end + 1;
    }
    return 2;
  }
  std::string warning = runtime.LoadLanguages();
  if (!warning.empty()) {
    PrintDiagnostic(std::string(program) + ": warning: " + warning + "; texts show their keys",
                    Priority::Warning);
  }
  if (options.trace) runtime.TraceWrites();
  return std::nullopt;
}

}  // namespace vk::host
