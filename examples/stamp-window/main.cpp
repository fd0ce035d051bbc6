// stamp-window: a window of three Stamps, laid out in Qt Designer (stamp_window.ui),
// each showing the station its properties name. The backends are those of the settings
// file ([Backends]; the simulation when it names none).
//   stamp-window [--settings FILE] [--screenshot FILE.png]
// With --screenshot it saves the window once the Stamps have run for a moment, and ends.

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "control/stamp.h"
#include "platform/qt/widgets/form_stamp_widget.h"
#include "runtime/qt/exchange_runtime.h"
#include "runtime/qt/station_set.h"
#include "stations/stations.h"
#include "ui_stamp_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addOption(
      {"settings", "The settings file (default: the one beside the library).", "file"});
  parser.addOption({"screenshot", "Saves the window as a PNG file, then ends.", "file"});
  parser.process(app);

  // The runtime first: the Stamps and their widgets go before it.
  vk::runtime::ExchangeRuntime runtime(parser.value("settings").toStdString());
  std::string error;
  if (!runtime.SelectBackends("", "", error)) {
    std::fprintf(stderr, "stamp-window: %s\n", error.c_str());
    return 2;
  }
  runtime.WatchCalls();
  std::string warning = runtime.LoadLanguages();
  if (!warning.empty()) std::fprintf(stderr, "stamp-window: %s\n", warning.c_str());

  // The form's Stamp widgets share the runtime's texts.
  vk::FormStampWidget::UseLanguages(&runtime.languages());
  QWidget window;
  Ui::StampWindow form;
  form.setupUi(&window);

  // One Stamp on each widget, for the station its properties name; the set goes before
  // the window's widgets, the Stamps before their surfaces.
  vk::runtime::StationSet stations(runtime);
  for (vk::FormStampWidget* widget : {form.stamp1, form.stamp2, form.stamp3}) {
    vk::stations::StationOption station;
    const QString text = QString("%1:%2:%3")
                             .arg(widget->designation())
                             .arg(widget->stationNumber())
                             .arg(widget->machineNumber());
    if (!vk::stations::ParseStation(text.toStdString(), station, error)) {
      std::fprintf(stderr, "stamp-window: %s: %s\n", qPrintable(widget->objectName()),
                   error.c_str());
      return 2;
    }
    const size_t index = stations.Add(station, *widget).index;
    widget->on_change = [&stations, index] { stations.Changed(index); };
  }
  runtime.StartProcess();
  stations.InitAll();
  window.show();

  const QString screenshot = parser.value("screenshot");
  if (!screenshot.isEmpty()) {
    // Two ticks of the Stamps' cycle: they have connected and show their state.
    QTimer::singleShot(2500, &window, [&] {
      if (!window.grab().save(screenshot, "PNG")) {
        std::fprintf(stderr, "stamp-window: cannot write %s\n", qPrintable(screenshot));
        app.exit(1);
        return;
      }
      std::printf("screenshot: %s\n", qPrintable(screenshot));
      app.quit();
    });
  }
  const int code = app.exec();
  stations.TerminateAll();  // the PLC sees status 0 from each
  return code;
}
