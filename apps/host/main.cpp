// varkelon-host: the exchange without a screen. One Stamp per station on the
// simulated server and PLC, its visible state printed to standard output.

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/exchange_runtime.h"
#include "common/host_options.h"
#include "control/stamp.h"
#include "platform/language/languages.h"
#include "platform/qt/core/headless_surface.h"

namespace {

using vk::HeadlessSurface;

const char kProgram[] = "varkelon-host";

// The signal handler only writes the signal's number here; the event loop reads it.
int g_signal_pipe[2] = {-1, -1};

extern "C" void OnSignal(int signal_number) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal_number);
  [[maybe_unused]] ssize_t n = write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

bool InstallSignalPipe() {
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

void PrintLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

/// One station: its surface, language selector and control, destroyed control
/// first (the surface must outlive the Stamp).
struct StationSlot {
  vk::host::StationOption option;
  std::string name;
  std::unique_ptr<vk::SharedLanguageSelector> language;
  std::unique_ptr<HeadlessSurface> surface;
  std::unique_ptr<vk::Stamp> stamp;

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
  std::string error;
  if (!vk::host::ParseCommandLine(args, options, error)) {
    std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(vk::host::UsageText(kProgram).c_str(), stdout);
    return 0;
  }
  if (options.stations.empty()) options.stations = vk::host::DemoStations();
  // Lines as they happen, also when standard output is a file or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  if (!InstallSignalPipe()) {
    std::fprintf(stderr, "%s: cannot set up the signal handling\n", kProgram);
    return 1;
  }
  QCoreApplication app(argc, argv);
  vk::host::ExchangeRuntime runtime(options.settings_file);
  std::string warning = runtime.LoadLanguages();
  if (!warning.empty()) {
    std::fprintf(stderr, "%s: warning: %s; texts show their keys\n", kProgram, warning.c_str());
  }
  if (options.trace) {
    runtime.world().on_plc_write = [](const std::string& name, const vk::Value& value) {
      PrintLine("PLC write " + name + " = " + value.Describe());
    };
    runtime.world().on_server_write = [](const std::string& name, const vk::Value& value) {
      PrintLine("Server write " + name + " = " + value.Describe());
    };
  }

  std::vector<std::unique_ptr<StationSlot>> stations;
  for (const vk::host::StationOption& option : options.stations) {
    runtime.AddStation(option);
    auto slot = std::make_unique<StationSlot>();
    slot->option = option;
    slot->name = vk::sim::StationVariables::For(option.designation, option.number).station;
    slot->language = std::make_unique<vk::SharedLanguageSelector>(runtime.languages());
    slot->surface = std::make_unique<HeadlessSurface>(*slot->language);
    StationSlot* s = slot.get();
    slot->surface->on_change = [s](HeadlessSurface::Part part) { s->Print(part); };
    slot->stamp = std::make_unique<vk::Stamp>(*slot->surface);
    stations.push_back(std::move(slot));
  }

  bool stopping = false;
  auto stop = [&] {
    if (stopping) return;
    stopping = true;
    for (auto& s : stations) {
      bool value = true;
      s->stamp->Terminate(value);
    }
    // Queued, so that a stop that comes before the loop runs still ends it.
    QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
  };
  QSocketNotifier signal_notifier(g_signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(&signal_notifier, &QSocketNotifier::activated, [&] {
    unsigned char byte = 0;
    while (read(g_signal_pipe[0], &byte, 1) == 1) {
    }
    stop();
  });
  if (options.run_for) {
    QTimer::singleShot(static_cast<int>(*options.run_for * 1000), Qt::PreciseTimer, stop);
  }

  runtime.StartProcess();
  for (auto& s : stations) {
    if (stopping) break;  // a signal that came while an earlier station started
    int16_t number = s->option.number;
    int16_t machine = s->option.machine;
    std::string designation = s->option.designation;
    s->stamp->Init(number, machine, designation);
  }
  app.exec();
  stations.clear();
  return 0;
}
