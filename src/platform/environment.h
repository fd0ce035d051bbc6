#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/server.h"
#include "platform/services.h"

namespace vk {

/// The outside services of the process, installed by the host before it creates a
/// control (LevelDB's Env in spirit). Every pointer has a working default except
/// the server and the PLC, which have none: without a backend their creation fails
/// with error 429, as a missing component would.
struct Environment {
  Clock* clock = nullptr;               // default: the system clock
  MessageBox* message_box = nullptr;    // default: standard error
  ProcessStarter* processes = nullptr;  // default: posix_spawnp
  ModuleInfo* module = nullptr;         // default: the folder of DI_Varkelon.so (dladdr)
  OrviServerFactory* server = nullptr;  // no default
  /// Creates the error sink on the first report of the process; default: stderr.
  std::function<std::unique_ptr<ErrorSink>()> error_sink_factory;
  /// Receives the faults of the files the control writes, once per cause, and their end
  /// (support/file_faults.h); default (also when empty): one line on standard error.
  std::function<void(const FileFault&)> file_fault;
  /// Creates the PLC-variable object of a thread on first use; no default.
  std::function<std::unique_ptr<PlcVariables>()> plc_factory;
};

/// The process-wide environment, with the defaults filled in on first use.
Environment& Env();

/// The current local date and time, and its time-of-day part, from Env().clock.
DateTime Now();
DateTime CurrentTimeOfDay();

/// The calling thread's shared PLC-variable object, created on first use through
/// Env().plc_factory. Raises error 429 when there is no factory or it fails.
PlcVariables& Plc();

/// Drops the calling thread's PLC-variable object (for hosts switching backends).
void ReleasePlcForThisThread();

/// Plc(), with the object's serial: a number that no other object of the process has
/// had, so that a handle resolved on one object is never used on the next (PlcName).
PlcVariables& Plc(uint64_t& serial);

std::unique_ptr<ErrorSink> MakeStderrErrorSink();

/// The line the standard-error sink writes for a report (without the line end):
/// "error NUMBER (DESCRIPTION) from SOURCE[ [first]] in CONTEXT", CONTEXT being the
/// report text's context (ReportContext). The text's markup for the error-message
/// component ("###U:... ###B:... ###F:...###") is for that component only: no line
/// for people shows it.
std::string ErrorReportLine(double number, const std::string& description,
                            const std::string& source, const std::string& text, bool first);

/// The context text of a report: what follows the report text's last "###" (the whole
/// text when it has none).
std::string ReportContext(const std::string& report_text);

}  // namespace vk
