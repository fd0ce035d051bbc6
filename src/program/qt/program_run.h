#pragma once

#include <string>

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "program/host_options.h"
#include "program/output_lines.h"
#include "runtime/qt/exchange_runtime.h"
#include "runtime/station_locks.h"

class QSocketNotifier;

namespace vk {
class Stamp;
}

namespace vk::host {

/// Routes SIGINT and SIGTERM into the event loop: the handler only writes the
/// signal's number into a pipe, which a HostRun watches. Call once, before the
/// QCoreApplication exists; false when the pipe or the handlers cannot be set up.
bool InstallStopSignals();

/// The end of a host's run, the same for both hosts: SIGINT or SIGTERM (once
/// InstallStopSignals succeeded), the --run-for time, or the host itself (a closed
/// window) call Stop. Stop runs once: it sets Terminate on every control added, in
/// order, so the PLC sees status 0 from each, and then ends the event loop (queued,
/// so that a stop that comes before the loop runs still ends it).
///
/// Create it after the QCoreApplication, on its thread. The controls must stay alive
/// until the event loop has ended.
class HostRun {
 public:
  HostRun();
  ~HostRun();
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  void AddControl(Stamp& stamp);
  /// Stops after `seconds`; `before_stop` runs first, while every control still runs.
  /// `seconds` may be any time up to kMaxRunSeconds.
  void StopAfter(double seconds, std::function<void()> before_stop = nullptr);
  void Stop();
  bool stopping() const { return stopping_; }

  /// Runs once, when Stop begins, before the first Terminate (a service manager is
  /// told that the program is stopping).
  std::function<void()> on_stopping;

 private:
  void StopAt(std::chrono::steady_clock::time_point deadline, std::function<void()> before_stop);
  std::vector<Stamp*> controls_;
  bool stopping_ = false;
  QObject context_;                     // ends the run's timer and signal watch with this object
  QSocketNotifier* signals_ = nullptr;  // a child of context_
};

/// Shows a message of the start that ends the program to a person beyond standard
/// error (the panel: a dialog). Called with the line as printed, "program: ...".
using StartFailure = std::function<void(const std::string& line)>;

/// The start both hosts share, before their Qt application exists: reads the command
/// line (one message and exit code 2 on bad input; the usage and 0 for --help), puts
/// the demonstration's stations in when none are given, makes standard output line
/// buffered and installs the stop signals. Returns the exit code when the program is to
/// end at once, else nothing. `failed` also gets the message of bad input.
std::optional<int> PrepareHost(const char* program, HostKind kind,
                               const std::vector<std::string>& args, HostOptions& options,
                               const StartFailure& failed = nullptr);

/// The part of the start that needs the runtime: the backends (--server, --plc, the
/// settings' [Backends]) with their calls watched for the connection alarms, the
/// faults of the log and settings files (one line each on standard error,
/// "<program>: cannot append to the log file ...", and an alarm), the language files
/// (a warning when they are missing, one per file skipped in part or whole, also in
/// the alarm list), the --events journal and,
/// with --trace, the write trace. Returns the exit code (2, after one message, also to
/// `failed`) when a backend cannot be chosen or started or the journal cannot be
/// opened, else nothing.
std::optional<int> StartExchange(const char* program, const HostOptions& options,
                                 ExchangeRuntime& runtime, const StartFailure& failed = nullptr);

/// Claims the stations' files before their Init: refuses (exit code 2, one message,
/// also to `failed`) a designation that makes the log file's name too long for the file
/// system, and a station another process runs (its lock, beside its log, is held);
/// warns on standard error and in the alarm list (until the log can be written) of
/// every station that can write no log (its exchange runs all the same, without a lock
/// where none can be made).
/// The locks are held in `locks` until it goes.
std::optional<int> ClaimStations(const char* program, const std::vector<StationOption>& stations,
                                 ExchangeRuntime& runtime, StationLocks& locks,
                                 const StartFailure& failed = nullptr);

/// Prints one line on standard output (OutputLine: control characters become blanks,
/// the priority goes first when standard output is the journal). While the Qt
/// application exists, the line is written out together with the other lines of the
/// moment when its event loop is about to wait, or at most 100 ms after it while the
/// loop is busy; before, at once. When the reader has gone (`| head`), the run ends as
/// on SIGTERM, so every control still terminates and the PLC sees status 0.
void PrintOutputLine(const std::string& line, Priority priority = Priority::Info);

}  // namespace vk::host
