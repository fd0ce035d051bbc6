#pragma once

#include <string>

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "program/output_lines.h"

class QObject;
class QSocketNotifier;

namespace vk {
class Stamp;
}

namespace vk::program {

/// Routes SIGINT and SIGTERM into the event loop: the handler only writes the
/// signal's number into a pipe, which a ProgramRun watches. Call once, before the
/// QCoreApplication exists; false when the pipe or the handlers cannot be set up.
bool InstallStopSignals();

/// Calls `stop` on the Qt thread at each SIGINT, SIGTERM or SIGHUP (once
/// InstallStopSignals succeeded; also for one that came before) for as long as `context`
/// lives: what waits for a person before the run has begun (a dialog) ends with the
/// program instead of holding it. Nothing happens without the stop signals installed.
void OnStopSignal(QObject* context, std::function<void()> stop);

/// The end of a host's run, the same for both hosts: SIGINT or SIGTERM (once
/// InstallStopSignals succeeded), the --run-for time, or the host itself (a closed
/// window) call Stop. Stop runs once: it sets Terminate on every control added, in
/// order, so the PLC sees status 0 from each, and then ends the event loop (queued,
/// so that a stop that comes before the loop runs still ends it).
///
/// Create it after the QCoreApplication, on its thread. The controls must stay alive
/// until the event loop has ended.
class ProgramRun {
 public:
  ProgramRun();
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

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

/// Prints one line on standard output (OutputLine: control characters become blanks,
/// the priority goes first when standard output is the journal). While the Qt
/// application exists, the line is written out together with the other lines of the
/// moment when its event loop is about to wait, or at most 100 ms after it while the
/// loop is busy; before, at once. When the reader has gone (`| head`), the run ends as
/// on SIGTERM, so every control still terminates and the PLC sees status 0.
void PrintOutputLine(const std::string& line, Priority priority = Priority::Info);
/// Writes out at once the lines PrintOutputLine holds: before the service manager hears
/// that the host is ready or stopping, so that what it printed up to then is out first.
void FlushOutputLines();

}  // namespace vk::program
