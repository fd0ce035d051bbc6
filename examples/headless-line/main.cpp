// headless-line: inspection stations on an MQTT broker, linked to a PLC on Modbus TCP,
// in a program of its own without a screen. The broker and the PLC are those of the
// settings file's [Mqtt] and [Modbus]. It prints each station's state as it changes,
// the alarms, and a line when every station is in order; SIGINT or SIGTERM end it.
//   headless-line --settings FILE --station M1:1 [--station M1:2 ...]

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "control/stamp.h"
#include "platform/qt/core/headless_surface.h"
#include "program/qt/program_run.h"
#include "runtime/qt/exchange_runtime.h"
#include "runtime/state_words.h"
#include "runtime/station_alarm.h"
#include "stations/stations.h"

namespace {

// One station: the surface outlives its Stamp.
struct Station {
  vk::stations::StationOption option;
  std::unique_ptr<vk::SharedLanguageSelector> language;
  std::unique_ptr<vk::HeadlessSurface> surface;
  std::unique_ptr<vk::Stamp> stamp;
  vk::runtime::StationAlarm* alarm = nullptr;  // the station's alarm, the runtime's
  int16_t shown = -1;                          // the status code printed last
};

// The alarms as they rise and clear.
class AlarmLines : public vk::runtime::AlarmList::Listener {
 public:
  explicit AlarmLines(const vk::Languages& languages) : languages_(languages) {}
  void AlarmChanged(const vk::runtime::Alarm& alarm,
                    vk::runtime::AlarmList::Change change) override {
    using Change = vk::runtime::AlarmList::Change;
    if (change != Change::Raised && change != Change::Cleared) return;
    std::printf("alarm %s: %s %s\n", change == Change::Raised ? "raised" : "cleared",
                alarm.station.c_str(), vk::runtime::CauseText(alarm, languages_).c_str());
  }

 private:
  const vk::Languages& languages_;
};

}  // namespace

int main(int argc, char** argv) {
  vk::program::InstallStopSignals();
  QCoreApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addOption({"settings", "The settings file with [Mqtt] and [Modbus].", "file"});
  parser.addOption({"station", "A station, DESIGNATION:NUMBER[:MACHINE] (repeatable).", "station"});
  parser.process(app);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::string error;
  std::vector<Station> stations;
  for (const QString& text : parser.values("station")) {
    Station station;
    if (!vk::stations::ParseStation(text.toStdString(), station.option, error)) {
      std::fprintf(stderr, "headless-line: --station: %s\n", error.c_str());
      return 2;
    }
    stations.push_back(std::move(station));
  }
  if (stations.empty()) {
    std::fprintf(stderr, "headless-line: name a station with --station (e.g. M1:1)\n");
    return 2;
  }

  // The runtime with the server on MQTT and the PLC on Modbus, whatever [Backends] says.
  vk::runtime::ExchangeRuntime runtime(parser.value("settings").toStdString());
  if (!runtime.SelectBackends("mqtt", "modbus", error)) {
    std::fprintf(stderr, "headless-line: %s\n", error.c_str());
    return 2;
  }
  runtime.WatchCalls();  // the connections' alarms
  std::string warning = runtime.LoadLanguages();
  if (!warning.empty()) std::fprintf(stderr, "headless-line: %s\n", warning.c_str());
  const vk::Languages& languages = runtime.languages();
  AlarmLines alarm_lines(languages);
  runtime.alarms().AddListener(&alarm_lines);

  bool all_in_order = false;
  auto check = [&](Station& station) {
    const int16_t code = station.stamp->CurrentValues.StatusCode;
    if (code != station.shown) {
      station.shown = code;
      std::printf("%s: status %d, %s\n", vk::stations::StationLabel(station.option).c_str(), code,
                  vk::runtime::StateWord(code, languages).c_str());
    }
    bool now = true;
    for (const Station& s : stations) {
      now = now && s.stamp && vk::runtime::ClassOf(s.shown) == vk::runtime::StateClass::InOrder;
    }
    if (now && !all_in_order) std::printf("all %zu stations in order\n", stations.size());
    all_in_order = now;
  };

  vk::program::ProgramRun run;  // SIGINT, SIGTERM: every Stamp terminates, then the loop ends
  for (Station& station : stations) {
    runtime.AddStation(station.option);
    station.language = std::make_unique<vk::SharedLanguageSelector>(runtime.languages());
    station.surface = std::make_unique<vk::HeadlessSurface>(*station.language);
    station.stamp = std::make_unique<vk::Stamp>(*station.surface);
    station.alarm = &runtime.Watch(station.option, *station.stamp);
    Station* s = &station;
    // The status code changes in a tick, which also shows its outcome on the surface.
    station.surface->on_change = [s, &check](vk::HeadlessSurface::Part) {
      s->alarm->Update();
      check(*s);
    };
    run.AddControl(*station.stamp);
  }
  for (Station& station : stations) {
    vk::stations::StationOption& o = station.option;
    station.stamp->Init(o.number, o.machine, o.designation);
  }
  const int code = app.exec();
  // The runtime outlives the Stamps: it stops watching them first.
  for (Station& station : stations) station.surface->on_change = nullptr;
  runtime.UnwatchAll();
  runtime.alarms().RemoveListener(&alarm_lines);
  for (Station& station : stations) station.stamp.reset();
  return code;
}
