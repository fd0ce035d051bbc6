// varkelon-host: the exchange without a screen. One Stamp per station on the
// simulated server and PLC, its visible state printed to standard output.

#include <QCoreApplication>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/exchange_runtime.h"
#include "common/host_options.h"
#include "common/host_run.h"
#include "common/station_files.h"
#include "common/station_state.h"
#include "common/station_watch.h"
#include "control/stamp.h"
#include "platform/language/languages.h"
#include "platform/qt/core/headless_surface.h"

namespace {

using vk::HeadlessSurface;

const char kProgram[] = "varkelon-host";

void PrintLine(const std::string& line) { vk::host::PrintOutputLine(line); }

/// One station: its surface, language selector and control, destroyed control
/// first (the surface must outlive the Stamp).
struct StationSlot {
  vk::host::StationOption option;
  std::string name;
  std::unique_ptr<vk::SharedLanguageSelector> language;
  std::unique_ptr<HeadlessSurface> surface;
  std::unique_ptr<vk::Stamp> stamp;
  vk::host::StationWatch* watch = nullptr;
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
                vk::host::StateWord(code, *languages));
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
        PrintLine(prefix + "error: " + surface->error.text);
        break;
      case HeadlessSurface::Part::Indicator:
        PrintLine(prefix + "indicator: " + vk::ColourName(surface->indicator.colour));
        break;
      default:
        break;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vk::host::HostOptions options;
  if (auto exit_code =
          vk::host::PrepareHost(kProgram, vk::host::HostKind::Headless, args, options)) {
    return *exit_code;
  }
  QCoreApplication app(argc, argv);
  vk::host::ExchangeRuntime runtime(options.settings_file);
  if (auto exit_code = vk::host::StartExchange(kProgram, options, runtime)) return *exit_code;
  runtime.ReportToEvents();
  vk::host::StationLocks locks;
  if (auto exit_code = vk::host::ClaimStations(kProgram, options.stations, runtime, locks)) {
    return *exit_code;
  }

  std::vector<std::unique_ptr<StationSlot>> stations;
  for (const vk::host::StationOption& option : options.stations) {
    runtime.AddStation(option);
    auto slot = std::make_unique<StationSlot>();
    slot->option = option;
    slot->name = vk::sim::StationVariables::For(option.designation, option.number).station;
    slot->language = std::make_unique<vk::SharedLanguageSelector>(runtime.languages());
    slot->surface = std::make_unique<HeadlessSurface>(*slot->language);
    slot->languages = &runtime.languages();
    StationSlot* s = slot.get();
    slot->surface->on_change = [s](HeadlessSurface::Part part) { s->Changed(part); };
    slot->stamp = std::make_unique<vk::Stamp>(*slot->surface);
    slot->watch = &runtime.Watch(option, *slot->stamp);
    stations.push_back(std::move(slot));
  }

  vk::host::HostRun run;
  for (auto& s : stations) run.AddControl(*s->stamp);
  if (options.run_for) run.StopAfter(*options.run_for);

  runtime.StartProcess();
  for (auto& s : stations) {
    if (run.stopping()) break;  // a signal that came while an earlier station started
    int16_t number = s->option.number;
    int16_t machine = s->option.machine;
    std::string designation = s->option.designation;
    s->stamp->Init(number, machine, designation);
    s->Print(HeadlessSurface::Part::Indicator);  // black while starting: no change to print
  }
  app.exec();
  for (auto& s : stations) s->watch = nullptr;
  runtime.UnwatchAll();
  stations.clear();
  return 0;
}
