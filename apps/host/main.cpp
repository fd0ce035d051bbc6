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
#include "runtime/report_condenser.h"
#include "runtime/state_words.h"
#include "runtime/station_alarm.h"
#include "runtime/station_locks.h"
#include "service/http_service.h"
#include "service/station_metrics.h"
#include "service/systemd_notifier.h"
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

/// One station: its surface, language selector and control, destroyed control
/// first (the surface must outlive the Stamp).
struct StationSlot {
  vk::stations::StationOption option;
  std::string name;
  std::unique_ptr<vk::SharedLanguageSelector> language;
  std::unique_ptr<HeadlessSurface> surface;
  std::unique_ptr<vk::Stamp> stamp;
  size_t monitored = SIZE_MAX;  // the index in the StationMetrics, once added
  vk::runtime::StationAlarm* watch = nullptr;
  const vk::Languages* languages = nullptr;
  int16_t printed_code = -1;

  void Changed(HeadlessSurface::Part part) {
    Print(part);
    if (watch) watch->Update();
    // The state in words beside the colour: the status code the PLC holds.
    int16_t code = stamp ? stamp->CurrentValues.StatusCode : 0;
    if (stamp && stamp->CurrentValues.InitDone && code != printed_code && languages) {
      printed_code = code;
      PrintLine("[" + name + "] state: " + std::to_string(code) + " " +
                vk::runtime::StateWord(code, *languages));
    }
  }

  void Print(HeadlessSurface::Part part) const {
    const std::string prefix = "[" + name + "] ";
    switch (part) {
      case HeadlessSurface::Part::Heading:
        PrintLine(prefix + "heading: " + surface->heading.text);
        break;
      case HeadlessSurface::Part::CommText:
        PrintLine(prefix + "comm: " + surface->comm.text);
        break;
      case HeadlessSurface::Part::ErrorText:
        PrintLine(prefix + "error: " + surface->error.text, Priority::Error);
        break;
      case HeadlessSurface::Part::Indicator:
        PrintLine(prefix + "indicator: " + vk::ColourName(surface->indicator.colour));
        break;
      default:
        break;
    }
  }
};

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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vk::program::HostOptions options;
  if (auto exit_code =
          vk::runtime::PrepareHost(kProgram, vk::program::HostKind::Headless, args, options)) {
    return *exit_code;
  }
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

  std::vector<std::unique_ptr<StationSlot>> stations;
  for (const vk::stations::StationOption& option : options.stations) {
    runtime.AddStation(option);
    auto slot = std::make_unique<StationSlot>();
    slot->option = option;
    slot->name = vk::StationNames::For(option.designation, option.number).station;
    slot->language = std::make_unique<vk::SharedLanguageSelector>(runtime.languages());
    slot->surface = std::make_unique<HeadlessSurface>(*slot->language);
    slot->languages = &runtime.languages();
    StationSlot* s = slot.get();
    slot->surface->on_change = [s, &monitor](HeadlessSurface::Part part) {
      if (part == HeadlessSurface::Part::ErrorText) monitor.ErrorLineShown(s->monitored);
      s->Changed(part);
    };
    slot->stamp = std::make_unique<vk::Stamp>(*slot->surface);
    slot->watch = &runtime.Watch(option, *slot->stamp);
    slot->monitored = monitor.Add(slot->name, *slot->stamp, *slot->surface);
    stations.push_back(std::move(slot));
  }

  vk::program::ProgramRun run;
  for (auto& s : stations) run.AddControl(*s->stamp);
  run.on_stopping = [&notifier, &runtime] {
    runtime.LeavePair();
    vk::program::FlushOutputLines();
    notifier.Stopping();
  };
  if (options.run_for) run.StopAfter(*options.run_for);

  runtime.StartProcess();
  for (auto& s : stations) {
    if (run.stopping()) break;  // a signal that came while an earlier station started
    int16_t number = s->option.number;
    int16_t machine = s->option.machine;
    std::string designation = s->option.designation;
    s->stamp->Init(number, machine, designation);
    monitor.Initialised(s->monitored);
    s->Print(HeadlessSurface::Part::Indicator);  // black while starting: no change to print
  }
  if (!run.stopping()) {
    vk::program::FlushOutputLines();
    notifier.Ready(stations.size());
  }
  app.exec();
  http.reset();  // no request may read a station being destroyed
  for (auto& s : stations) s->watch = nullptr;
  runtime.UnwatchAll();
  stations.clear();
  vk::Report().ReportObject.reset();  // it tells the monitor
  vk::SetLogShortenedObserver(nullptr);
  alarms.RemoveListener(&alarm_lines);
  return 0;
}
