/*
 * Carries a host program from its command line to claimed stations in three steps, called in the
 * order PrepareHost, StartExchange, ClaimStations. Each returns nullopt to go on, or the exit code
 * with which the program should end. Faults that rule out a run end the start, mostly through
 * Fail, while lesser ones become warnings on the diagnostic output, some of them also alarms in
 * the runtime's list. The runtime comes in only with the second step, so the first one works from
 * the options and Env() alone.
 */
#include "runtime/qt/host_start.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "control/stamp.h"
#include "platform/environment.h"
#include "program/output_lines.h"
#include "program/qt/program_run.h"
#include "runtime/log_checks.h"
#include "runtime/modbus/modbus_settings.h"
#include "runtime/modbus/station_tag_map.h"
#include "runtime/opcua/station_node_map.h"
#include "runtime/state_words.h"
#include "support/file_faults.h"

namespace vk::runtime {

using program::HostKind;
using program::HostOptions;
using program::InstallStopSignals;
using program::ParseCommandLine;
using program::PrintDiagnostic;
using program::Priority;
using program::SettingsFromEnvironment;
using program::UsageText;
using stations::DemoStations;
using stations::StationLabel;
using stations::StationOption;

namespace {

/// Prints `message` and ends the start with exit code 2. A message may hold several
/// faults (a tag map's rows), one a line: each gets a line of its own.
std::optional<int> Fail(const char* program, const std::string& message,
                        const StartFailure& failed) {
  // With program "p", the message "a\nb" prints "p: a" and "p: b", and `failed` gets both joined
  // by one newline. An empty message still prints one line, since the loop runs while start is at
  // most the size.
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

// Exit code 0 means the work is already done (help, version or a map written), 2 a fault in the
// options or the map, 1 that signal handling could not be set up. Help and version are answered
// before the environment is read, so a bad VARKELON_SETTINGS cannot block them.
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
  // Filled in before the maps are written, so a map made without any station named covers the demo
  // stations.
  if (options.stations.empty()) options.stations = DemoStations();
  if (!options.write_tag_map.empty() || !options.write_node_map.empty()) {
    const bool tags = !options.write_tag_map.empty();
    TagMapLayout layout;
    layout.data_length = options.data_length;
    layout.hand_length = options.hand_length;
    // No runtime has been handed in at this point, so a settings file given as an option is used
    // directly.
    const std::string settings =
        options.settings_file.empty() ? Env().module->SettingsFile() : options.settings_file;
    // A pair gets the heartbeat variable in its map even when the heartbeat option is not set; the
    // owner variable is for a pair only.
    if (options.heartbeat || options.pair) {
      layout.heartbeat = HeartbeatVariable(settings, tags ? "Modbus" : "OpcUa");
    }
    if (options.pair) layout.owner = OwnerVariable(settings, tags ? "Modbus" : "OpcUa");
    const bool written =
        tags
            ? WriteStationTagMap(options.stations, options.write_tag_map, program, error, layout)
            : WriteStationNodeMap(options.stations, options.write_node_map, program, error, layout);
    if (!written) return Fail(program, error, failed);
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

// The order matters: the backends must be chosen before their warnings and the trace can be asked
// for, and the journal opens before the warnings below are raised, so it records them as they
// come.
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
    runtime.AddHostEvent("", w, "PasswordFile", "@Varkelon.Response.Program.PasswordFile");
  }
  // A log on a full disk or a settings file made read-only: the exchange goes on, and
  // the people who run it hear of it once per cause.
  runtime.TellFileFaults(program);
  // A warning here means that no texts were loaded, and the start goes on with keys in their
  // place. The loop further down reports files skipped in part or whole.
  std::string warning = runtime.LoadLanguages();
  if (!warning.empty()) {
    PrintDiagnostic(std::string(program) + ": warning: " + warning + "; texts show their keys",
                    Priority::Warning);
    runtime.AddHostEvent("", warning, ExchangeRuntime::LanguageFolder(),
                         "@Varkelon.Response.Program.Languages");
  }
  for (const std::string& w : runtime.language_warnings()) {
    PrintDiagnostic(std::string(program) + ": warning: " + w, Priority::Warning);
    runtime.AddHostEvent("", w, ExchangeRuntime::LanguageFolder(),
                         "@Varkelon.Response.Program.Languages");
  }
  // Comes after SelectBackends because TraceWrites hands over the backends chosen at that moment.
  if (options.trace) runtime.TraceWrites();
  return std::nullopt;
}

// A first pass checks the log names of all stations, so a name that is too long ends the start
// before any lock is taken or alarm raised. The second pass checks each log and locks it.
std::optional<int> ClaimStations(const char* program, const std::vector<StationOption>& stations,
                                 ExchangeRuntime& runtime, StationLocks& locks,
                                 const StartFailure& failed) {
  const std::string settings = Env().module->SettingsFile();
  std::vector<std::string> logs;
  for (const StationOption& s : stations) {
    // Pushed in station order, so logs[i] belongs to stations[i] in the second pass.
    logs.push_back(StationLogFile(settings, s.designation, s.number));
    std::string why = NameTooLong(logs.back());
    if (!why.empty()) return Fail(program, "station " + StationLabel(s) + ": " + why, failed);
  }
  // The same problem once for all the stations it concerns.
  std::vector<std::pair<std::string, std::vector<std::string>>> unlogged;
  std::vector<std::pair<std::string, std::vector<std::string>>> unlocked;
  // Told the number of stations before the first lock is tried; a message from it is only a
  // warning.
  std::string room = StationLocks::MakeRoom(stations.size());
  if (!room.empty())
    PrintDiagnostic(std::string(program) + ": warning: " + room, Priority::Warning);
  // Groups labels by identical reason, in the order the reasons first appear. If "M1:1" and "M1:2"
  // fail for the same reason, they share one entry and later one warning.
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
      // Must not be 0, because a fault with error 0 reports that the file works again and would
      // clear the alarm instead of raising it.
      fault.error = -1;  // found before the first line
      runtime.FileFaultAlarm(fault, label,
                             Words(runtime.languages(), problem.Key(),
                                   {{"path", problem.path}, {"detail", problem.detail}}),
                             "LogfilePath");
      NoteFileFaultTold(FileFault::Action::AppendLog, logs[i]);
      continue;  // no lock beside a log that cannot be written
    }
    std::string why;
    // A lock held elsewhere ends the whole start, even when earlier stations were locked; those
    // locks stay with the caller's `locks`. A lock that is not possible costs only a warning, and
    // the station still runs.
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
  // One label reads "station M1:1 writes no log", two read "stations M1:1, M1:2 write no log",
  // each followed by the shared reason and the setting to look at.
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
  // Also reached when stations run without a log or a lock, since neither stops the exchange.
  return std::nullopt;
}

}  // namespace vk::runtime
