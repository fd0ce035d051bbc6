#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "program/host_options.h"
#include "runtime/qt/exchange_runtime.h"
#include "runtime/station_locks.h"

namespace vk::runtime {

/// Shows a message of the start that ends the program to a person beyond standard
/// error (the panel: a dialog). Called with the line as printed, "program: ...".
using StartFailure = std::function<void(const std::string& line)>;

/// The start both hosts share, before their Qt application exists: reads the command
/// line (one message and exit code 2 on bad input; the usage and 0 for --help), puts
/// the demonstration's stations in when none are given, makes standard output line
/// buffered and installs the stop signals. Returns the exit code when the program is to
/// end at once, else nothing. `failed` also gets the message of bad input.
std::optional<int> PrepareHost(const char* program, program::HostKind kind,
                               const std::vector<std::string>& args, program::HostOptions& options,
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
std::optional<int> StartExchange(const char* program, const program::HostOptions& options,
                                 ExchangeRuntime& runtime, const StartFailure& failed = nullptr);

/// Claims the stations' files before their Init: refuses (exit code 2, one message,
/// also to `failed`) a designation that makes the log file's name too long for the file
/// system, and a station another process runs (its lock, beside its log, is held);
/// warns on standard error and in the alarm list (until the log can be written) of
/// every station that can write no log (its exchange runs all the same, without a lock
/// where none can be made).
/// The locks are held in `locks` until it goes.
std::optional<int> ClaimStations(const char* program,
                                 const std::vector<stations::StationOption>& stations,
                                 ExchangeRuntime& runtime, StationLocks& locks,
                                 const StartFailure& failed = nullptr);

}  // namespace vk::runtime
