// varkelon-panel: the operator panel. One Stamp per station (by default on the
// simulated server and PLC), stacked in one window, with the Simulation menu for faults.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <QApplication>
#include <QPixmap>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "panel_window.h"
#include "platform/environment.h"
#include "platform/qt/widgets/qt_message_box.h"
#include "program/host_options.h"
#include "program/qt/program_run.h"
#include "runtime/qt/exchange_runtime.h"
#include "runtime/qt/host_start.h"
#include "runtime/station_locks.h"
#include "simulation_menu.h"
#include "support/error_report.h"

namespace {

const char kProgram[] = "varkelon-panel";

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

/// A local X display (":N" or ":N.S") answers on its socket; a display on another host is
/// taken as it is (probing it would mean traffic to that host).
bool XDisplayReachable(const std::string& display) {
  if (display.empty() || display[0] != ':') return true;
  size_t end = display.find('.');
  std::string number = display.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return true;
  const std::string path = "/tmp/.X11-unix/X" + number;
  for (bool abstract : {true, false}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t offset = abstract ? 1 : 0;  // the abstract name starts with a NUL byte
    std::memcpy(address.sun_path + offset, path.c_str(), path.size());
    socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(fd);
    if (connected) return true;
  }
  return false;
}

/// Qt ends the process when it finds no display; say so in a sentence instead.
bool DisplayAvailable() {
  if (Set("QT_QPA_PLATFORM") || Set("WAYLAND_DISPLAY")) return true;
  return Set("DISPLAY") && XDisplayReachable(std::getenv("DISPLAY"));
}

// The exit code when there is no display to show on, so that a script (make run) can
// start the headless host instead.
constexpr int kNoDisplay = 3;

/// A dialog only where a person can see it: not on a display that does not answer,
/// nor on the offscreen or minimal platform (nobody could close it, and the program
/// would wait for ever).
bool DialogsCanBeSeen() {
  if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform && *platform) {
    std::string name(platform);
    name = name.substr(0, name.find(':'));
    if (name == "offscreen" || name == "minimal" || name == "minimalegl") return false;
  }
  return DisplayAvailable();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vk::program::HostOptions options;
  // A panel started from a desktop has no terminal: what ends its start is also shown
  // in a dialog.
  auto failed = [&argc, argv](const std::string& line) {
    if (!DialogsCanBeSeen()) return;
    std::unique_ptr<QApplication> own;
    if (QCoreApplication::instance() == nullptr) own = std::make_unique<QApplication>(argc, argv);
    vk::panel::ShowStartFailure(line);
  };
  if (auto exit_code =
          vk::runtime::PrepareHost(kProgram, vk::program::HostKind::Panel, args, options, failed)) {
    return *exit_code;
  }
  if (!DisplayAvailable()) {
    std::fprintf(stderr,
                 "%s: no display (DISPLAY and WAYLAND_DISPLAY are not set, or the X display "
                 "does not answer); use varkelon-host, or QT_QPA_PLATFORM=offscreen with "
                 "--run-for and --screenshot\n",
                 kProgram);
    return kNoDisplay;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("Varkelon");
  // A closed window stops the run through the controls' Terminate, not by itself.
  QApplication::setQuitOnLastWindowClosed(false);
  vk::runtime::ExchangeRuntime runtime(options.settings_file);
  if (auto exit_code = vk::runtime::StartExchange(kProgram, options, runtime, failed)) {
    return *exit_code;
  }
  vk::runtime::StationLocks locks;
  if (auto exit_code =
          vk::runtime::ClaimStations(kProgram, options.stations, runtime, locks, failed)) {
    return *exit_code;
  }
  for (const vk::stations::StationOption& option : options.stations) runtime.AddStation(option);

  vk::panel::PanelWindow window(runtime, options.stations, vk::Env().module->SettingsFile());
  // Run-time error reports reach the alarm list (and so the status line) and, condensed,
  // standard error: the runtime's own sink.
  vk::QtMessageBox message_box(&window);
  vk::MessageBox* previous_box = vk::Env().message_box;
  vk::Env().message_box = &message_box;

  vk::program::ProgramRun run;
  for (size_t i = 0; i < window.size(); ++i) run.AddControl(window.control(i));
  window.on_close = [&run] { run.Stop(); };
  run.on_stopping = [&runtime] { runtime.LeavePair(); };
  bool screenshot_failed = false;
  if (options.run_for) {
    run.StopAfter(*options.run_for, [&] {
      if (options.screenshot.empty()) return;
      if (!window.GrabAll().save(QString::fromStdString(options.screenshot), "PNG")) {
        std::fprintf(stderr, "%s: cannot write the screenshot '%s'\n", kProgram,
                     options.screenshot.c_str());
        screenshot_failed = true;
      }
    });
  }

  window.show();
  runtime.StartProcess();
  window.InitStations([&run] { return run.stopping(); });
  app.exec();
  vk::Report().ReportObject.reset();  // it refers to the runtime
  vk::Env().message_box = previous_box;
  return screenshot_failed ? 1 : 0;
}
