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
#include "program/host_options.h"

namespace vk::program {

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

namespace {

/// Watches the signal pipe for `context`: `stop` runs once the signals written into it
/// are read.
QSocketNotifier* WatchStopSignals(QObject* context, std::function<void()> stop) {
  if (g_signal_pipe[0] < 0) return nullptr;
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, context);
  QObject::connect(notifier, &QSocketNotifier::activated, context, [stop = std::move(stop)] {
    unsigned char byte = 0;
    while (read(g_signal_pipe[0], &byte, 1) == 1) {
    }
    stop();
  });
  return notifier;
}

}  // namespace

void OnStopSignal(QObject* context, std::function<void()> stop) {
  WatchStopSignals(context, std::move(stop));
}

ProgramRun::ProgramRun() {
  signals_ = WatchStopSignals(&context_, [this] { Stop(); });
}

ProgramRun::~ProgramRun() = default;

void ProgramRun::AddControl(Stamp& stamp) { controls_.push_back(&stamp); }

void ProgramRun::StopAfter(double seconds, std::function<void()> before_stop) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(std::min(seconds, kMaxRunSeconds)));
  StopAt(deadline, std::move(before_stop));
}

void ProgramRun::StopAt(std::chrono::steady_clock::time_point deadline,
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

void ProgramRun::Stop() {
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

void FlushOutputLines() { FlushOutput(); }

}  // namespace vk::program
