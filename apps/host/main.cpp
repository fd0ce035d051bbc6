// varkelon-host: the exchange without a screen. One Stamp per station on the backends
// the command line or the settings choose (the simulation by default), its visible
// state printed to standard output; as a service it also tells systemd its state and
// serves health and metrics over HTTP.

#include <QCoreApplication>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/stamp.h"
#include "platform/environment.h"
#include "platform/language/languages.h"
#include "platform/qt/core/headless_surface.h"
#include "program/host_options.h"
#include "program/output_lines.h"
#include "program/qt/program_run.h"
#include "program/qt/qt_messages.h"
#include "runtime/qt/exchange_runtime.h"
#include "runtime/qt/host_start.h"
#include "runtime/qt/station_set.h"
#include "runtime/report_condenser.h"
#include "runtime/state_words.h"
#include "runtime/station_alarm.h"
#include "runtime/station_locks.h"
#include "service/http_service.h"
#include "service/station_metrics.h"
#include "service/systemd_notifier.h"
#include "service/unit_addresses.h"
#include "support/error_report.h"
#include "support/log_file.h"
#include "support/settings.h"

namespace {

using vk::HeadlessSurface;

const char kProgram[] = "varkelon-host";

using vk::program::Priority;

void PrintLine(const std::string& line, Priority priority = Priority::Info) {
  vk::program::PrintOutputLine(line, priority);
}

/// A station's line for what changed on its surface: "[M1_StampInspection_1] comm: ...".
/// The communication line changes with every record and every second of a wait: with
/// `comm_lines` false (--no-comm-lines, as the service runs) it is left out, so that the
/// journal does not fill with it (its rate limit would then drop the lines that matter);
/// /stations and the station's log show it.
void PrintPart(const vk::runtime::StationSet::Station& s, HeadlessSurface::Part part,
               bool comm_lines) {
  const HeadlessSurface& surface = *s.headless;
  auto print = [&](std::string_view what, std::string_view text, Priority priority) {
    vk::program::PrintOutputLine({"[", s.name, "] ", what, text}, priority);
  };
  switch (part) {
    case HeadlessSurface::Part::Heading:
      print("heading: ", surface.heading.text, Priority::Info);
      break;
    case HeadlessSurface::Part::CommText:
      if (comm_lines) print("comm: ", surface.comm.text, Priority::Info);
      break;
    case HeadlessSurface::Part::ErrorText:
      print("error: ", surface.error.text, Priority::Error);
      break;
    case HeadlessSurface::Part::Indicator:
      print("indicator: ", vk::ColourName(surface.indicator.colour), Priority::Info);
      break;
    default:
      break;
  }
}

/// One line per raise, clear and acknowledgement of an alarm, for whoever follows the
/// output (the journal): "alarm raised: M1:1 transfer fault (5): ...".
class AlarmLines : public vk::runtime::AlarmList::Listener {
 public:
  explicit AlarmLines(const vk::Languages& languages) : languages_(languages) {}
  void AlarmChanged(const vk::runtime::Alarm& alarm,
                    vk::runtime::AlarmList::Change change) override {
    using Change = vk::runtime::AlarmList::Change;
    const char* what = change == Change::Raised         ? "raised"
                       : change == Change::Cleared      ? "cleared"
                       : change == Change::Acknowledged ? "acknowledged"
                                                        : nullptr;
    if (what == nullptr) return;  // a repeat is counted in the alarm, not printed
    std::string line = std::string("alarm ") + what + ": ";
    if (!alarm.station.empty()) line += alarm.station + " ";
    const std::string cause = vk::runtime::CauseText(alarm, languages_);
    // The description mostly begins with the cause; a raise says it whole.
    if (change != Change::Raised) {
      line += cause;
    } else if (alarm.description.rfind(cause, 0) == 0) {
      line += alarm.description;
    } else {
      line += cause + ": " + alarm.description;
    }
    PrintLine(line, change == Change::Raised ? Priority::Warning : Priority::Info);
  }

 private:
  const vk::Languages& languages_;
};

/// Starts the HTTP service when --http or the settings' [Http] Listen ask for it.
/// Returns the exit code when the address is wrong or cannot be listened on.
std::optional<int> StartHttp(const vk::program::HostOptions& options,
                             vk::service::HttpService& http) {
  const std::string settings = vk::Env().module->SettingsFile();
  std::string listen = options.http;
  std::string where = "option --http";
  if (listen.empty()) {
    listen = vk::LoadIniString("Http", "Listen", settings, false);
    where = "[Http] Listen of " + settings;
  }
  if (listen.empty()) return std::nullopt;  // off
  vk::program::ListenAddress address;
  std::string error;
  if (!vk::program::ParseListenAddress(listen, address, error) || !http.Listen(address, error)) {
    vk::program::PrintDiagnostic(std::string(kProgram) + ": " + where + ": " + error,
                                 Priority::Error);
    return 2;
  }
  PrintLine("HTTP: " + http.Url() + " (metrics, health, stations)");
  return std::nullopt;
}

/// --unit-addresses: the unit's drop-in for the settings, then the end.
int WriteUnitAddresses(const vk::program::HostOptions& options) {
  const std::string settings =
      options.settings_file.empty() ? vk::Env().module->SettingsFile() : options.settings_file;
  std::vector<std::string> warnings;
  std::string error;
  const bool written = vk::service::WriteUnitAddresses(
      settings, options.unit_addresses, vk::service::SystemAddressSources(), warnings, error);
  for (const std::string& w : warnings) {
    vk::program::PrintDiagnostic(std::string(kProgram) + ": warning: " + w, Priority::Warning);
  }
  if (written) return 0;
  vk::program::PrintDiagnostic(std::string(kProgram) + ": " + error, Priority::Error);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vk::program::HostOptions options;
  if (auto exit_code =
          vk::runtime::PrepareHost(kProgram, vk::program::HostKind::Headless, args, options)) {
    return *exit_code;
  }
  if (!options.unit_addresses.empty()) return WriteUnitAddresses(options);
  vk::program::RouteQtMessages();
  QCoreApplication app(argc, argv);
  vk::runtime::ExchangeRuntime runtime(options.settings_file);
  if (auto exit_code = vk::runtime::StartExchange(kProgram, options, runtime)) return *exit_code;
  // What the service tells: counted at the backends, the surfaces, the log and the
  // error report, read from the Stamps and the alarm list when asked.
  vk::service::StationMetrics monitor;
  runtime.ReportToEvents([&monitor] {
    return vk::runtime::MakeHostErrorSink([&monitor] { monitor.ErrorReported(); });
  });
  vk::runtime::StationLocks locks;
  if (auto exit_code = vk::runtime::ClaimStations(kProgram, options.stations, runtime, locks)) {
    return *exit_code;
  }
  runtime.ObserveWrites(monitor);
  const vk::Languages& languages = runtime.languages();
  monitor.state_word = [&languages](int16_t code) {
    return vk::runtime::StateWord(code, languages);
  };
  vk::runtime::AlarmList& alarms = runtime.alarms();
  monitor.alarms = [&alarms, &languages] { return vk::service::AlarmsJson(alarms, languages); };
  monitor.alarm_metrics = [&alarms] { return vk::runtime::AlarmMetricsText(alarms); };
  monitor.words = [&languages] { return vk::service::PageWords(languages); };
  if (const vk::runtime::PairHost* pair = runtime.pair()) {
    monitor.pair = [pair] { return pair->status(); };
    monitor.pair_languages = &languages;
  }
  AlarmLines alarm_lines(languages);
  alarms.AddListener(&alarm_lines);
  vk::SetLogShortenedObserver([&monitor](const std::string& path) { monitor.LogShortened(path); });
  auto http = std::make_unique<vk::service::HttpService>(monitor);
  if (auto exit_code = StartHttp(options, *http)) return *exit_code;
  vk::service::SystemdNotifier notifier;

  vk::runtime::StationSet stations(runtime);
  std::vector<size_t> monitored;      // each station's index in the StationMetrics
  std::vector<int16_t> printed_code;  // the status code whose state was printed last
  for (const vk::stations::StationOption& option : options.stations) {
    vk::runtime::StationSet::Station& s = stations.AddHeadless(option);
    monitored.push_back(monitor.Add(s.name, *s.stamp, *s.headless));
    printed_code.push_back(-1);
  }
  const bool comm_lines = !options.no_comm_lines;
  stations.on_part = [&monitor, &monitored, comm_lines](vk::runtime::StationSet::Station& s,
                                                        HeadlessSurface::Part part) {
    if (part == HeadlessSurface::Part::ErrorText) monitor.ErrorLineShown(monitored[s.index]);
    PrintPart(s, part, comm_lines);
  };
  // The state in words beside the colour: the status code the PLC holds.
  stations.on_change = [&printed_code, &languages](vk::runtime::StationSet::Station& s) {
    const int16_t code = s.stamp->CurrentValues.StatusCode;
    if (!s.stamp->CurrentValues.InitDone || code == printed_code[s.index]) return;
    printed_code[s.index] = code;
    PrintLine("[" + s.name + "] state: " + std::to_string(code) + " " +
              vk::runtime::StateWord(code, languages));
  };
  stations.on_init = [&monitor, &monitored](vk::runtime::StationSet::Station& s) {
    monitor.Initialised(monitored[s.index]);
    PrintPart(s, HeadlessSurface::Part::Indicator, true);  // black while starting: no change
  };

  vk::program::ProgramRun run;
  stations.EndWith(run);
  run.on_stopping = [&notifier, &runtime] {
    runtime.LeavePair();
    vk::program::FlushOutputLines();
    notifier.Stopping();
  };
  if (options.run_for) run.StopAfter(*options.run_for);

  runtime.StartProcess();
  // A signal that came while an earlier station started ends the starting.
  stations.InitAll([&run] { return run.stopping(); });
  if (!run.stopping()) {
    vk::program::FlushOutputLines();
    notifier.Ready(stations.size());
  }
  app.exec();
  http.reset();  // no request may read a station being destroyed
  stations.Clear();
  vk::Report().ReportObject.reset();  // it tells the monitor
  vk::SetLogShortenedObserver(nullptr);
  alarms.RemoveListener(&alarm_lines);
  return 0;
}
