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
#include "program/qt/program_run.h"
#include "runtime/alarm_list.h"
#include "runtime/qt/exchange_runtime.h"
#include "runtime/qt/station_set.h"
#include "runtime/state_words.h"
#include "stations/stations.h"

namespace {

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
  std::vector<vk::stations::StationOption> options;
  for (const QString& text : parser.values("station")) {
    vk::stations::StationOption option;
    if (!vk::stations::ParseStation(text.toStdString(), option, error)) {
      std::fprintf(stderr, "headless-line: --station: %s\n", error.c_str());
      return 2;
    }
    options.push_back(option);
  }
  if (options.empty()) {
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

  // The stations, each on a surface without a screen; their alarms follow them.
  vk::runtime::StationSet stations(runtime);
  std::vector<int16_t> shown;  // the status code printed last, per station
  for (const vk::stations::StationOption& option : options) {
    stations.AddHeadless(option);
    shown.push_back(-1);
  }
  bool all_in_order = false;
  // The status code changes in a tick, which also shows its outcome on the surface.
  stations.on_change = [&](vk::runtime::StationSet::Station& s) {
    const int16_t code = s.stamp->CurrentValues.StatusCode;
    if (code != shown[s.index]) {
      shown[s.index] = code;
      std::printf("%s: status %d, %s\n", s.label.c_str(), code,
                  vk::runtime::StateWord(code, languages).c_str());
    }
    const bool now = stations.AllInOrder();
    if (now && !all_in_order) std::printf("all %zu stations in order\n", stations.size());
    all_in_order = now;
  };

  vk::program::ProgramRun run;  // SIGINT, SIGTERM: every Stamp terminates, then the loop ends
  stations.EndWith(run);
  stations.InitAll();
  const int code = app.exec();
  // The Stamps go before the runtime, which stops watching them first.
  stations.Clear();
  runtime.alarms().RemoveListener(&alarm_lines);
  return code;
}
