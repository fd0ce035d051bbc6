#include "program/qt/program_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "control/stamp.h"
#include "platform/environment.h"
#include "runtime/modbus/modbus_settings.h"
#include "runtime/modbus/station_tag_map.h"
#include "runtime/state_words.h"
#include "support/file_faults.h"

namespace vk::host {

namespace {

// The signal handler only writes the signal's number here; the event loop reads it.
int g_signal_pipe[2] = {-1, -1};

extern "C" void OnStopSignal(int signal_number) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

bool InstallStopSignals() {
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

void HostRun::AddControl(Stamp& stamp) { controls_.push_back(&stamp); }

void HostRun::StopAfter(double seconds, std::function<void()> before_stop) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(std::min(seconds, kMaxRunSeconds)));
  StopAt(deadline, std::move(before_stop));
}

void HostRun::StopAt(std::chrono::steady_clock::time_point deadline,
                     std::function<void()> before_stop) {
  // A timer takes its interval in int milliseconds (under 25 days): a longer run
  // waits in steps of a day.
  using namespace std::chrono;
  auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
  int step = static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
  QTimer::singleShot(step, Qt::PreciseTimer, &context_,
                     [this, deadline, step, left, before_stop = std::move(before_stop)] {
                       if (stopping_) return;
                       if (left > step) {
                         StopAt(deadline, before_stop);
                         return;
                       }
                       if (before_stop) before_stop();
                       Stop();
                     });
}

void HostRun::Stop() {
  if (stopping_) return;
  stopping_ = true;
  if (on_stopping) on_stopping();
  for (Stamp* stamp : controls_) {
    bool value = true;
    stamp->Terminate(value);
  }
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, &QCoreApplication::quit, Qt::QueuedConnection);
  }
}

namespace {

bool g_reader_gone = false;
bool g_output_pending = false;  // lines written into the buffer, not out yet

/// A failed write of standard output: when the reader has gone, the run ends.
void OutputFailed() {
  if (errno == EPIPE && !g_reader_gone) {
    g_reader_gone = true;
    std::raise(SIGTERM);
  }
}

void FlushOutput() {
  if (!g_output_pending) return;
  g_output_pending = false;
  errno = 0;
  if (std::fflush(stdout) == EOF) OutputFailed();
}

// A line waits at most this long while the UI thread is busy.
constexpr int kOutputDelayMs = 100;

/// Writes standard output out when the UI thread's event loop is about to wait, and
/// kOutputDelayMs after a line while it is busy: a round of thousands of stations'
/// lines costs one write instead of one each, and every line still shows soon. False
/// without an event loop.
bool FlushSoon() {
  static QPointer<QAbstractEventDispatcher> hooked;
  QAbstractEventDispatcher* dispatcher =
      QCoreApplication::instance() != nullptr ? QAbstractEventDispatcher::instance() : nullptr;
  if (dispatcher == nullptr) return false;
  if (hooked != dispatcher) {
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher,
                     [] { FlushOutput(); });
    hooked = dispatcher;
  }
  if (!g_output_pending) {
    g_output_pending = true;
    QTimer::singleShot(kOutputDelayMs, dispatcher, [] { FlushOutput(); });
  }
  return true;
}

}  // namespace

void PrintOutputLine(const std::string& line, Priority priority) {
  static const bool to_journal = IsJournalStream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"));
  if (g_reader_gone) return;
  errno = 0;
  const std::string shown = OutputLine(line, priority, to_journal) + "\n";
  if (std::fputs(shown.c_str(), stdout) == EOF) {
    OutputFailed();
    return;
  }
  if (!FlushSoon()) {
    g_output_pending = true;
    FlushOutput();
  }
}

namespace {

/// Prints `message` and ends the start with exit code 2. A message may hold several
/// faults (a tag map's rows), one a line: each gets a line of its own.
std::optional<int> Fail(const char* program, const std::string& message,
                        const StartFailure& failed) {
  std::string lines;
  size_t start = 0;
  while (start <= message.size()) {
    size_t end = message.find('\n', start);
    if (end == std::string::npos) end = message.size();
    const std::string line = std::string(program) + ": " + message.substr(start, end - start);
    PrintDiagnostic(line, Priority::Error);
    lines += (lines.empty() ? "" : "\n") + line;
    start = end + 1;
  }
  if (failed) failed(lines);
  return 2;
}

}  // namespace

std::optional<int> PrepareHost(const char* program, HostKind kind,
                               const std::vector<std::string>& args, HostOptions& options,
                               const StartFailure& failed) {
  std::string error;
  if (!ParseCommandLine(args, options, error, kind)) {
    return Fail(program, error + " (see --help)", failed);
  }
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
    TagMapLayout layout;
    layout.data_length = options.data_length;
    layout.hand_length = options.hand_length;
    if (options.heartbeat) {
      layout.heartbeat = HeartbeatVariable(
          options.settings_file.empty() ? Env().module->SettingsFile() : options.settings_file);
    }
    if (!WriteStationTagMap(options.stations, options.write_tag_map, program, error, layout)) {
      return Fail(program, error, failed);
    }
    return 0;
  }
  // Lines as they happen, also when standard output is a file or a pipe: whenever the
  // event loop is about to wait (PrintOutputLine).
  std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  if (!InstallStopSignals()) {
    PrintDiagnostic(std::string(program) + ": cannot set up the signal handling", Priority::Error);
    return 1;
  }
  return std::nullopt;
}

std::optional<int> StartExchange(const char* program, const HostOptions& options,
                                 ExchangeRuntime& runtime, const StartFailure& failed) {
  std::string error;
  if (!runtime.SelectBackends(options.server, options.plc, error)) {
    return Fail(program, error, failed);
  }
  runtime.WatchCalls();  // for the connection alarms
  if (!options.events_file.empty() && !runtime.OpenEventJournal(options.events_file, error)) {
    return Fail(program, error, failed);
  }
  for (const std::string& w : runtime.backend_warnings()) {
    PrintDiagnostic(std::string(program) + ": warning: " + w, Priority::Warning);
    runtime.AddHostEvent("", w, "PasswordFile");
  }
  // A log on a full disk or a settings file made read-only: the exchange goes on, and
  // the people who run it hear of it once per cause.
  runtime.TellFileFaults(program);
  std::string warning = runtime.LoadLanguages();
  if (!warning.empty()) {
    PrintDiagnostic(std::string(program) + ": warning: " + warning + "; texts show their keys",
                    Priority::Warning);
    runtime.AddHostEvent("", warning, ExchangeRuntime::LanguageFolder());
  }
  for (const std::string& w : runtime.language_warnings()) {
    PrintDiagnostic(std::string(program) + ": warning: " + w, Priority::Warning);
    runtime.AddHostEvent("", w, ExchangeRuntime::LanguageFolder());
  }
  if (options.trace) runtime.TraceWrites();
  return std::nullopt;
}

std::optional<int> ClaimStations(const char* program, const std::vector<StationOption>& stations,
                                 ExchangeRuntime& runtime, StationLocks& locks,
                                 const StartFailure& failed) {
  const std::string settings = Env().module->SettingsFile();
  std::vector<std::string> logs;
  for (const StationOption& s : stations) {
    logs.push_back(StationLogFile(settings, s.designation, s.number));
    std::string why = NameTooLong(logs.back());
    if (!why.empty()) return Fail(program, "station " + StationLabel(s) + ": " + why, failed);
  }
  // The same problem once for all the stations it concerns.
  std::vector<std::pair<std::string, std::vector<std::string>>> unlogged;
  std::vector<std::pair<std::string, std::vector<std::string>>> unlocked;
  std::string room = StationLocks::MakeRoom(stations.size());
  if (!room.empty())
    PrintDiagnostic(std::string(program) + ": warning: " + room, Priority::Warning);
  auto add_to = [](auto& groups, const std::string& why, const std::string& label) {
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == why; });
    if (it == groups.end()) it = groups.insert(groups.end(), {why, {}});
    it->second.push_back(label);
  };
  for (size_t i = 0; i < stations.size(); ++i) {
    const std::string label = StationLabel(stations[i]);
    if (LogProblem problem = LogFileProblem(logs[i])) {
      add_to(unlogged, problem.Words(), label);
      // An alarm until the log works; said now, so the first line that fails is not
      // told once more, its end is.
      FileFault fault;
      fault.action = FileFault::Action::AppendLog;
      fault.file = logs[i];
      fault.error = -1;  // found before the first line
      runtime.FileFaultAlarm(fault, label,
                             Words(runtime.languages(), problem.Key(),
                                   {{"path", problem.path}, {"detail", problem.detail}}),
                             "LogfilePath");
      NoteFileFaultTold(FileFault::Action::AppendLog, logs[i]);
      continue;  // no lock beside a log that cannot be written
    }
    std::string why;
    switch (locks.Lock(logs[i], why)) {
      case StationLocks::Result::Locked:
        break;
      case StationLocks::Result::HeldElsewhere:
        return Fail(program, "station " + label + " is refused: " + why, failed);
      case StationLocks::Result::NotPossible:
        add_to(unlocked, why, label);
        break;
    }
  }
  auto names_of = [](const std::vector<std::string>& labels) {
    std::string names;
    for (const std::string& l : labels) names += (names.empty() ? "" : ", ") + l;
    return names;
  };
  for (const auto& [words, labels] : unlogged) {
    PrintDiagnostic(
        std::string(program) + ": warning: " + (labels.size() == 1 ? "station " : "stations ") +
            names_of(labels) + (labels.size() == 1 ? " writes" : " write") + " no log: " + words +
            " (LogfilePath in [General] of '" + settings + "'); the exchange runs all the same",
        Priority::Warning);
  }
  for (const auto& [why, labels] : unlocked) {
    PrintDiagnostic(
        std::string(program) + ": warning: " + (labels.size() == 1 ? "station " : "stations ") +
            names_of(labels) + (labels.size() == 1 ? " runs" : " run") + " without a lock: " + why,
        Priority::Warning);
  }
  return std::nullopt;
}

}  // namespace vk::host
