// A hot-standby pair of varkelon-host programs on one line of 10 stations, every part a
// program of its own: a private mosquitto, varkelon-plc-sim (its trace: every register a
// client writes), varkelon-station-sim with a record per station every second, and the
// hosts "a" (active) and "b" (standby), each with the one [Pair] line and nothing else
// changed. The switch-over time of a fault is from the fault until the standby's
// heartbeat runs and every station's next record (a counter newer than any the PLC had
// before the fault) has reached the PLC.
//  1. pair-switch-over-kill-s: the active host killed with SIGKILL (goal: at most 3 s);
//  2. pair-switch-over-cable-s: its cable pulled, every byte between it and the broker
//     and the PLC dropped by proxies of this benchmark (goal: at most 8 s).
// Each is the median of three runs, each on a line of its own (one run with --quick).
//   bench_pair [--quick]
// Exits 1 when a program does not start or a switch-over does not happen within 30 s.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "bench_report.h"
#include "platform/modbus/tag_map.h"
#include "platform/mqtt/broker.h"
#include "runtime/modbus/modbus_settings.h"
#include "runtime/modbus/station_tag_map.h"
#include "tcp_proxy.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vk::bench::Program;

constexpr int kStations = 10;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "bench_pair: %s\n", why.c_str());
  std::exit(1);
}

std::string Bin(const std::string& program) {
  return (fs::canonical("/proc/self/exe").parent_path() / program).string();
}

/// What the PLC's trace tells, read on from where the last call ended: the heartbeat
/// writes and, per station, the newest counter of a Data record written to it.
class PlcTrace {
 public:
  explicit PlcTrace(std::string path) : path_(std::move(path)) {}
  /// Reads the lines added since; true when one of them wrote the heartbeat.
  bool Read() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    partial_ += chunk;
    bool beat = false;
    size_t start = 0, end;
    while ((end = partial_.find('\n', start)) != std::string::npos) {
      const std::string line = partial_.substr(start, end - start);
      start = end + 1;
      if (line.rfind("write ", 0) != 0) continue;
      if (line.find(vk::runtime::kDefaultHeartbeatVariable) != std::string::npos) beat = true;
      const size_t at = line.find("_bsi_datazs");
      const size_t brace = line.find("> = {");
      if (at == std::string::npos || brace == std::string::npos ||
          line.compare(at + 11, 3, "auf") == 0) {
        continue;
      }
      const int station = std::atoi(line.c_str() + at + 11);
      const int counter = std::atoi(line.c_str() + brace + 5);
      auto [it, fresh] = newest_.emplace(station, counter);
      if (!fresh && static_cast<int16_t>(counter - it->second) > 0) it->second = counter;
    }
    partial_.erase(0, start);
    return beat;
  }
  const std::map<int, int>& newest() const { return newest_; }

 private:
  std::string path_;
  size_t offset_ = 0;
  std::string partial_;
  std::map<int, int> newest_;  // station -> newest Data counter written
};

enum class Fault { Kill, Cable };

/// One line with its pair; `a` reaches the broker and the PLC through proxies that can
/// pull its cable.
class PairLine {
 public:
  PairLine() {
    folder_ = fs::temp_directory_path() / ("varkelon-bench-pair-" + std::to_string(::getpid()) +
                                           "-" + std::to_string(++lines_));
    fs::create_directories(folder_);
    std::vector<vk::stations::StationOption> all;
    std::string panel;
    for (int i = 1; i <= kStations; ++i) {
      all.push_back({"M1", static_cast<int16_t>(i), 0});
      panel += "M1:" + std::to_string(i) + "\n";
    }
    std::ofstream(File("panel.txt")) << panel;
    vk::runtime::TagMapLayout layout;
    layout.heartbeat = vk::runtime::kDefaultHeartbeatVariable;
    layout.owner = vk::runtime::kDefaultOwnerVariable;
    std::vector<vk::modbus::TagRow> rows;
    std::string error;
    if (!vk::runtime::StationTagMap(all, rows, error, layout)) Fail(error);
    std::ofstream(File("tags.csv")) << vk::modbus::FormatTagMap(rows);
    if (!broker_.Start()) Fail("cannot start mosquitto: " + broker_.Log());
    plc_ = std::make_unique<Program>(
        Bin("varkelon-plc-sim"),
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--tag-map", File("tags.csv"),
                                 "--panel", File("panel.txt"), "--send-every", "1", "--trace"},
        File("plc.out"), File("plc.err"));
    const std::string marker = "listening on 127.0.0.1:";
    vk::bench::WaitFor(
        [&] {
          const std::string out = plc_->Out();
          const size_t at = out.find(marker);
          if (at != std::string::npos) plc_port_ = std::atoi(out.c_str() + at + marker.size());
          return plc_port_ != 0 || !plc_->Alive();
        },
        std::chrono::seconds(20));
    if (plc_port_ == 0) Fail("varkelon-plc-sim did not start: " + plc_->Err());
    broker_cable_ = std::make_unique<vk::test::TcpProxy>(broker_.port());
    plc_cable_ = std::make_unique<vk::test::TcpProxy>(plc_port_);
    stations_ = std::make_unique<Program>(
        Bin("varkelon-station-sim"),
        std::vector<std::string>{"--settings", Settings("b", broker_.port(), plc_port_), "--panel",
                                 File("panel.txt"), "--interval", "1"},
        File("stations.out"), File("stations.err"));
  }
  ~PairLine() {
    a_.reset();
    b_.reset();
    stations_.reset();
    plc_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  /// The pair in order: "a" took the line, "b" stands by, records flow to the PLC.
  void Start() {
    a_ = Host("a", broker_cable_->port(), plc_cable_->port());
    if (!vk::bench::WaitFor([&] { return a_->Err().find("is active since") != std::string::npos; },
                            std::chrono::seconds(30))) {
      Fail("host a did not take the line: " + a_->Err());
    }
    b_ = Host("b", broker_.port(), plc_port_);
    PlcTrace trace(File("plc.out"));
    if (!vk::bench::WaitFor(
            [&] {
              trace.Read();
              return static_cast<int>(trace.newest().size()) == kStations &&
                     b_->Err().find("MQTT: connected") != std::string::npos;
            },
            std::chrono::seconds(30))) {
      Fail("the line did not come in order");
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));  // b looks at the pair a while
  }

  /// Breaks "a" and returns the seconds until the switch-over is done, NAN after 30 s.
  double SwitchOver(Fault fault) {
    PlcTrace trace(File("plc.out"));
    trace.Read();
    const std::map<int, int> before = trace.newest();
    const Clock::time_point t0 = Clock::now();
    if (fault == Fault::Kill) {
      a_->Kill();
    } else {
      broker_cable_->Cut();
      plc_cable_->Cut();
    }
    // What a wrote until the fault was read above; it writes nothing after it.
    bool beat = false;
    const bool done = vk::bench::WaitFor(
        [&] {
          beat = trace.Read() || beat;
          if (!beat) return false;
          for (const auto& [station, counter] : before) {
            auto now = trace.newest().find(station);
            if (static_cast<int16_t>(now->second - counter) <= 0) return false;
          }
          return true;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(10));
    const double seconds = Seconds(Clock::now() - t0);
    if (!done) {
      std::printf("  no switch-over within 30 s; b: %s\n", b_->Err().c_str());
      return NAN;
    }
    return seconds;
  }

 private:
  std::string File(const std::string& name) const { return (folder_ / name).string(); }
  std::string Settings(const std::string& id, int broker_port, int plc_port) {
    const std::string ini = File(id + ".ini");
    fs::create_directories(folder_ / id);
    std::ofstream(ini) << "[General]\nLogfilePath=" << (folder_ / id).string()
                       << "\n[Backends]\nServer=mqtt\nPlc=modbus\n[Mqtt]\nHost=127.0.0.1\nPort="
                       << broker_port << "\nHostId=" << id << "\nClientId=bench-pair-" << id
                       << "\n[Modbus]\nHost=127.0.0.1\nPort=" << plc_port
                       << "\nTagMap=" << File("tags.csv") << "\n[Pair]\nPairId=bench\n";
    return ini;
  }
  std::unique_ptr<Program> Host(const std::string& id, int broker_port, int plc_port) {
    return std::make_unique<Program>(
        Bin("varkelon-host"),
        std::vector<std::string>{"--settings", Settings(id, broker_port, plc_port), "--panel",
                                 File("panel.txt")},
        File(id + ".out"), File(id + ".err"));
  }

  static inline int lines_ = 0;
  fs::path folder_;
  vk::test::Broker broker_;
  int plc_port_ = 0;
  std::unique_ptr<Program> plc_, stations_, a_, b_;
  std::unique_ptr<vk::test::TcpProxy> broker_cable_, plc_cable_;
};

/// The median of `runs` switch-overs of `fault`, each on a fresh line, and its goal line.
bool Measure(Fault fault, int runs) {
  const char* name = fault == Fault::Kill ? "pair-switch-over-kill-s" : "pair-switch-over-cable-s";
  std::printf("%s: %d run%s, %d stations ...\n", name, runs, runs == 1 ? "" : "s", kStations);
  std::vector<double> seconds;
  for (int i = 0; i < runs; ++i) {
    PairLine line;
    line.Start();
    const double s = line.SwitchOver(fault);
    std::printf("  run %d: %.2f s\n", i + 1, s);
    if (!std::isfinite(s)) return false;
    seconds.push_back(s);
  }
  std::vector<double> sorted = seconds;
  std::sort(sorted.begin(), sorted.end());
  std::string detail = fault == Fault::Kill ? "SIGKILL of the active host" : "its cable pulled";
  detail += " until the other's heartbeat and every station's next record reach the PLC; runs";
  for (double s : seconds) detail += " " + vk::bench::Format(s, 2, " s");
  vk::bench::Goal(name, sorted[sorted.size() / 2], fault == Fault::Kill ? 3 : 8, 2, " s", detail);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else {
      std::fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = quick ? 1 : 3;
  bool ok = Measure(Fault::Kill, runs);
  ok = Measure(Fault::Cable, runs) && ok;
  return ok ? 0 : 1;
}
