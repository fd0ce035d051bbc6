// Many stations on one thread, on the simulation at log level 0:
//  - varkelon-host with 100, 1,000 and 10,000 stations, each in a process of its own
//    (a generated panel file and settings, logs in a temporary folder): the CPU share of
//    one core and the memory per station over a window once every station has started,
//    the stack, and a clean end on SIGTERM;
//  - in this process, the same stations as the host builds them: the time from a
//    station's notification to its array's write into the PLC, and whether every
//    station ticked every second.
// Goals: at 1,000 stations at most 2 % of one core and at most 20 KiB per station; at
// 10,000 stations at most 5 % of one core.
//
//   bench_stations [--quick] [--seconds S] [--host PATH]
// --quick runs everything at once with one-second windows (make test runs it so); the
// figures are then rough. Without it the hosts run one after another, 30 s each and 60 s
// for 10,000 stations, and the ticks are checked for 10,000 stations over 60 s.
// Exits 1 when a host does not start, ends badly or a station stops ticking.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "control/stamp.h"
#include "platform/environment.h"
#include "platform/language/languages.h"
#include "platform/qt/core/headless_surface.h"
#include "platform/sim/sim_process.h"
#include "runtime/qt/exchange_runtime.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Options {
  bool quick = false;
  double seconds = 30;  // the window of the host runs (10,000 stations: twice as long)
  std::string host;
};

/// A folder with a panel file of `stations` stations (M1:1 ...) and settings at log
/// level 0 whose logs go into its own "logs" folder; removed with the object.
struct Setup {
  fs::path folder;
  explicit Setup(int stations) {
    static int serial = 0;
    folder = fs::temp_directory_path() /
             ("varkelon-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
    fs::create_directories(folder / "logs");
    std::ofstream panel(folder / "panel.txt");
    for (int i = 1; i <= stations; ++i) panel << "M1:" << i << "\n";
    std::ofstream settings(folder / "settings.ini", std::ios::binary);
    settings << "[General]\r\nLogfileLevel=0\r\nLogfilePath=" << (folder / "logs").string()
             << "\r\n";
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  std::string Panel() const { return (folder / "panel.txt").string(); }
  std::string Settings() const { return (folder / "settings.ini").string(); }
};

/// CPU time (user and system) of a process, in seconds; nothing once it is gone.
std::optional<double> CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(end_of_name + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/// A field of /proc/PID/status in KiB ("VmRSS", "VmStk"), 0 when it cannot be read.
long StatusKib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

/// Reads a host's standard output and counts the stations that finished their Init:
/// the host prints each one's (black) indicator right after it.
class StartedStations {
 public:
  explicit StartedStations(int fd) : fd_(fd), reader_([this] { Read(); }) {}
  ~StartedStations() {
    reader_.join();
    ::close(fd_);
  }
  int count() const { return count_.load(); }

 private:
  void Read() {
    static const std::string kMark = "] indicator: black\n";
    std::string pending;
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;  // the host has ended
      pending.append(buffer, static_cast<size_t>(n));
      size_t at = 0;
      int found = 0;
      while ((at = pending.find(kMark, at)) != std::string::npos) {
        ++found;
        at += kMark.size();
      }
      count_ += found;
      // Keep the tail that may hold the start of a mark cut by this read.
      const size_t line_start = pending.rfind('\n');
      pending.erase(0, line_start == std::string::npos ? 0 : line_start + 1);
    }
  }

  int fd_;
  std::atomic<int> count_{0};
  std::thread reader_;
};

struct ProgramRun {
  int stations = 0;
  std::unique_ptr<Setup> setup;
  std::unique_ptr<StartedStations> started_stations;
  pid_t pid = 0;
  Clock::time_point started, ready, window_start;
  double cpu_at_window = 0;
  // Results.
  bool started_all = false, ended_cleanly = false;
  double start_seconds = 0, cpu_share = 0;
  long rss_kib = 0, stack_kib = 0;
  std::string failure;
};

bool Spawn(ProgramRun& run, const Options& options) {
  run.setup = std::make_unique<Setup>(run.stations);
  const std::string err = (run.setup->folder / "stderr.txt").string();
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    run.failure = "cannot make a pipe";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = {
      options.host, "--panel", run.setup->Panel(), "--settings", run.setup->Settings(),
      "--run-for",  "3600"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  run.started = Clock::now();
  const int rc =
      posix_spawn(&run.pid, options.host.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  run.started_stations = std::make_unique<StartedStations>(out[0]);
  if (rc != 0) {
    run.failure = "cannot start " + options.host;
    return false;
  }
  return true;
}

bool Alive(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

/// Waits until every station of the run has finished its Init. False when the host
/// ends or takes too long.
bool WaitUntilReady(ProgramRun& run) {
  const auto limit = std::chrono::seconds(60 + run.stations / 100);
  while (run.started_stations->count() < run.stations) {
    if (!Alive(run.pid)) {
      run.failure = "the host ended while starting";
      run.pid = 0;
      return false;
    }
    if (Clock::now() - run.started > limit) {
      run.failure = "the stations did not all start";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  run.ready = Clock::now();
  run.start_seconds = Seconds(run.ready - run.started);
  run.started_all = true;
  return true;
}

void BeginWindow(ProgramRun& run) {
  run.window_start = Clock::now();
  run.cpu_at_window = CpuSeconds(run.pid).value_or(0);
}

void EndWindow(ProgramRun& run) {
  const double wall = Seconds(Clock::now() - run.window_start);
  const std::optional<double> cpu = CpuSeconds(run.pid);
  if (!cpu || !Alive(run.pid)) {
    run.failure = "the host ended during the run";
    run.pid = 0;
    return;
  }
  run.cpu_share = (*cpu - run.cpu_at_window) / wall;
  run.rss_kib = StatusKib(run.pid, "VmRSS");
  run.stack_kib = StatusKib(run.pid, "VmStk");
}

/// SIGTERM ends a host cleanly (every control terminated) with exit status 0.
void Stop(ProgramRun& run) {
  if (run.pid <= 0) return;
  kill(run.pid, SIGTERM);
  const Clock::time_point asked = Clock::now();
  int status = 0;
  for (;;) {
    pid_t r = waitpid(run.pid, &status, WNOHANG);
    if (r == run.pid) break;
    if (Clock::now() - asked > std::chrono::seconds(120)) {
      kill(run.pid, SIGKILL);
      waitpid(run.pid, &status, 0);
      run.started_stations.reset();
      if (run.failure.empty()) run.failure = "the host did not end on SIGTERM";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.started_stations.reset();  // its output has ended with it
  run.ended_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!run.ended_cleanly && run.failure.empty()) {
    run.failure = WIFSIGNALED(status)
                      ? "the host died of signal " + std::to_string(WTERMSIG(status))
                      : "the host exited with " + std::to_string(WEXITSTATUS(status));
  }
  run.pid = 0;
}

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

/// Runs the hosts: one after another, or (quick) all at once.
void RunHosts(std::vector<ProgramRun>& runs, const Options& options) {
  const double settle = options.quick ? 2.5 : 5;  // the connection takes three ticks
  auto window = [&](const ProgramRun& r) {
    return options.quick ? 1.0 : r.stations >= 10000 ? 2 * options.seconds : options.seconds;
  };
  if (options.quick) {
    for (ProgramRun& r : runs) Spawn(r, options);
    for (ProgramRun& r : runs) {
      if (r.pid > 0) WaitUntilReady(r);
    }
    Sleep(settle);
    for (ProgramRun& r : runs) {
      if (r.started_all) BeginWindow(r);
    }
    Sleep(window(runs.front()));
    for (ProgramRun& r : runs) {
      if (r.started_all) EndWindow(r);
    }
    for (ProgramRun& r : runs) Stop(r);
    return;
  }
  for (ProgramRun& r : runs) {
    std::printf("  %d stations ...\n", r.stations);
    std::fflush(stdout);
    if (Spawn(r, options) && WaitUntilReady(r)) {
      Sleep(settle);
      BeginWindow(r);
      Sleep(window(r));
      EndWindow(r);
    }
    Stop(r);
  }
}

// ---------------------------------------------------------------------------------
// In this process: the stations as varkelon-host builds them.

/// The server as installed, with every station status request counted: one request
/// is one data tick of that station.
class CountingServer : public vk::OrviServerFactory {
 public:
  struct Ticks {
    int count = 0;
    Clock::time_point last;
    double longest_gap = 0, shortest_gap = 1e9;
  };

  explicit CountingServer(vk::OrviServerFactory& inner) : inner_(inner) {}
  std::unique_ptr<vk::OrviServerInstance> CreateInstance() override {
    return inner_.CreateInstance();
  }
  std::unique_ptr<vk::OrviServerRuntime> CreateRuntime() override {
    return std::make_unique<Runtime>(inner_.CreateRuntime(), *this);
  }
  std::unique_ptr<vk::OrviDataAccess> CreateDataAccess() override {
    return inner_.CreateDataAccess();
  }

  bool counting = false;
  std::map<std::string, Ticks> ticks;

 private:
  struct Runtime : vk::OrviServerRuntime {
    Runtime(std::unique_ptr<vk::OrviServerRuntime> r, CountingServer& s)
        : inner(std::move(r)), server(s) {}
    void Start() override { inner->Start(); }
    vk::Value ErrorStatus(const std::string& station, int16_t timeout) override {
      if (server.counting) {
        Ticks& t = server.ticks[station];
        const Clock::time_point now = Clock::now();
        if (t.count > 0) {
          const double gap = Seconds(now - t.last);
          t.longest_gap = std::max(t.longest_gap, gap);
          t.shortest_gap = std::min(t.shortest_gap, gap);
        }
        ++t.count;
        t.last = now;
      }
      return inner->ErrorStatus(station, timeout);
    }
    std::unique_ptr<vk::OrviServerRuntime> inner;
    CountingServer& server;
  };
  vk::OrviServerFactory& inner_;
};

void RunEventsFor(double seconds) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
}

struct InProcessResult {
  int stations = 0;
  double window = 0;
  std::vector<double> latencies_ms;
  int stations_ticking_every_second = 0;
  double longest_gap = 0, shortest_gap = 1e9;
  bool connected = false;
};

InProcessResult RunInProcess(int stations, double seconds, bool sample_latency) {
  InProcessResult result;
  result.stations = stations;
  result.window = seconds;
  Setup setup(stations);
  vk::runtime::ExchangeRuntime runtime(setup.Settings());
  runtime.LoadLanguages();
  CountingServer counting(runtime.world());
  vk::Env().server = &counting;

  struct Station {
    vk::StationNames names;
    std::unique_ptr<vk::SharedLanguageSelector> language;
    std::unique_ptr<vk::HeadlessSurface> surface;
    std::unique_ptr<vk::Stamp> stamp;
  };
  std::vector<Station> all(static_cast<size_t>(stations));
  for (int i = 0; i < stations; ++i) {
    Station& s = all[static_cast<size_t>(i)];
    const int16_t number = static_cast<int16_t>(i + 1);
    runtime.AddStation({"M1", number, 1});
    s.names = vk::StationNames::For("M1", number);
    s.language = std::make_unique<vk::SharedLanguageSelector>(runtime.languages());
    s.surface = std::make_unique<vk::HeadlessSurface>(*s.language);
    s.stamp = std::make_unique<vk::Stamp>(*s.surface);
  }
  runtime.StartProcess();
  for (int i = 0; i < stations; ++i) {
    int16_t number = static_cast<int16_t>(i + 1), machine = 1;
    std::string designation = "M1";
    all[static_cast<size_t>(i)].stamp->Init(number, machine, designation);
  }
  // Connected after three ticks.
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(30);
  auto all_connected = [&] {
    return std::all_of(all.begin(), all.end(),
                       [](const Station& s) { return s.stamp->InterfaceState.State == 1; });
  };
  while (!all_connected() && Clock::now() < give_up) RunEventsFor(0.2);
  result.connected = all_connected();
  RunEventsFor(1.0);

  // A record published as the station publishes it, with a counter of its own, and
  // the moment its write reaches the PLC.
  int16_t counter = 20000;
  const Station* waiting_for = nullptr;
  Clock::time_point published;
  runtime.world().on_plc_write = [&](const std::string& name, const vk::Value& value) {
    if (waiting_for == nullptr || name != waiting_for->names.data_zs) return;
    if (value.Count() == 0 || value.NumberAt(0) != counter) return;
    result.latencies_ms.push_back(Seconds(Clock::now() - published) * 1000);
    waiting_for = nullptr;
  };
  size_t next = 0;
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, [&] {
    if (waiting_for != nullptr) return;  // the last one has not arrived yet
    const Station& s = all[next++ % all.size()];
    counter = vk::sim::NextCounter(counter);
    std::vector<int16_t> record(vk::sim::kDataLength, 7);
    record[0] = counter;
    waiting_for = &s;
    published = Clock::now();
    runtime.world().SetServerValue(s.names.data_to_plc, vk::Value::Int16Array(std::move(record)));
  });
  if (sample_latency) sampler.start(47);

  counting.counting = true;
  RunEventsFor(seconds);
  counting.counting = false;
  sampler.stop();
  runtime.world().on_plc_write = nullptr;

  for (const Station& s : all) {
    auto it = counting.ticks.find(s.names.station);
    if (it == counting.ticks.end()) continue;
    const CountingServer::Ticks& t = it->second;
    result.longest_gap = std::max(result.longest_gap, t.longest_gap);
    result.shortest_gap = std::min(result.shortest_gap, t.shortest_gap);
    // Every second: the window's ticks, one a second plus its own duration, and no gap
    // long enough to have lost one.
    if (t.count >= 2 && t.count >= static_cast<int>(seconds) - 1 && t.longest_gap < 1.5) {
      ++result.stations_ticking_every_second;
    }
  }
  for (Station& s : all) {
    bool terminate = true;
    s.stamp->Terminate(terminate);
  }
  all.clear();
  vk::Env().server = &runtime.world();
  return result;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[at];
}

std::string Grouped(int n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

bool ParseOptions(int argc, char** argv, Options& options) {
  const fs::path self = fs::canonical("/proc/self/exe");
  options.host = (self.parent_path() / "varkelon-host").string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      options.quick = true;
    } else if (a == "--seconds" && i + 1 < argc) {
      options.seconds = std::atof(argv[++i]);
      if (!(options.seconds >= 1)) return false;
    } else if (a == "--host" && i + 1 < argc) {
      options.host = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--quick] [--seconds S] [--host PATH]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  std::printf("Stations on one thread, simulation, log level 0 (%s)\n",
              options.quick ? "quick: all hosts at once, 1 s windows, rough figures"
                            : "one host after another");

  // One station first: what a host costs without its stations.
  std::vector<ProgramRun> runs(4);
  const int sizes[] = {1, 100, 1000, 10000};
  for (size_t i = 0; i < runs.size(); ++i) runs[i].stations = sizes[i];
  RunHosts(runs, options);

  bool ok = true;
  const ProgramRun& base = runs[0];
  std::printf("\n%9s  %14s  %10s  %12s  %8s  %8s\n", "stations", "CPU, one core", "RSS",
              "RSS/station", "stack", "start");
  for (const ProgramRun& r : runs) {
    if (!r.failure.empty() || !r.started_all || !r.ended_cleanly) {
      std::printf("%9s  %s\n", Grouped(r.stations).c_str(),
                  r.failure.empty() ? "failed" : r.failure.c_str());
      ok = false;
      continue;
    }
    const double per_station =
        r.stations > 1 ? static_cast<double>(r.rss_kib - base.rss_kib) / (r.stations - 1) : 0;
    std::printf("%9s  %12.2f %%  %6.1f MiB  %8.1f KiB  %4ld KiB  %6.1f s\n",
                Grouped(r.stations).c_str(), r.cpu_share * 100, r.rss_kib / 1024.0, per_station,
                r.stack_kib, r.start_seconds);
  }
  const ProgramRun& thousand = runs[2];
  const ProgramRun& most = runs[3];
  auto share = [](const ProgramRun& r) { return r.ended_cleanly ? r.cpu_share * 100 : NAN; };
  auto detail = [](const ProgramRun& r) {
    char text[120];
    std::snprintf(text, sizeof text, "varkelon-host on the simulation, %s stations, log level 0",
                  Grouped(r.stations).c_str());
    return std::string(text);
  };
  vk::bench::Goal("stations-1000-sim-core-percent", share(thousand), 2, 1, "%", detail(thousand));
  const double per_station =
      thousand.ended_cleanly && base.ended_cleanly
          ? static_cast<double>(thousand.rss_kib - base.rss_kib) / (thousand.stations - 1)
          : NAN;
  vk::bench::Goal("stations-1000-sim-rss-kib", per_station, 20, 1, "",
                  "resident memory per station beyond one station's host, KiB");
  vk::bench::Goal("stations-10000-sim-core-percent", share(most), 5, 1, "%", detail(most));

  // In this process.
  int qt_argc = 1;
  char qt_name[] = "bench_stations";
  char* qt_argv[] = {qt_name, nullptr};
  QCoreApplication app(qt_argc, qt_argv);
  const int latency_stations = options.quick ? 100 : 1000;
  InProcessResult latency =
      RunInProcess(latency_stations, options.quick ? 3 : options.seconds, true);
  std::printf(
      "\nnotification to PLC (%s stations, %zu samples): median %.2f ms, 95th %.2f ms, "
      "max %.2f ms\n",
      Grouped(latency.stations).c_str(), latency.latencies_ms.size(),
      Percentile(latency.latencies_ms, 0.5), Percentile(latency.latencies_ms, 0.95),
      Percentile(latency.latencies_ms, 1.0));
  std::vector<InProcessResult> tick_checks = {latency};
  if (!options.quick) tick_checks.push_back(RunInProcess(10000, 2 * options.seconds, false));
  for (const InProcessResult& t : tick_checks) {
    const bool every = t.connected && t.stations_ticking_every_second == t.stations;
    std::printf(
        "ticks (%s stations, %.0f s): %s of them ticked every second (gaps %.3f to %.3f "
        "s)%s\n",
        Grouped(t.stations).c_str(), t.window, Grouped(t.stations_ticking_every_second).c_str(),
        t.shortest_gap, t.longest_gap, t.connected ? "" : "; not all connected");
    if (!every) ok = false;
  }
  return ok ? 0 : 1;
}
