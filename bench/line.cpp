// Whole lines on the real protocols, every part a program of its own: a private
// mosquitto with its default settings, varkelon-station-sim playing the stations (250
// per process), varkelon-plc-sim as the PLC, and varkelon-host on MQTT and Modbus
// between them.
//  1. 1,000 stations, a record from every station every 3 s, the PLC answering at once:
//     the host's CPU share of one core over a window once every station is in order,
//     and the records that reach the PLC (its trace) over the records published in the
//     window (the simulators' lines).
//  2. 10,000 stations the same way (40 simulators, one broker, one PLC): the records
//     that reach the PLC over those published, and the seconds from the host's start
//     until every station is in order (status 3).
//  3. 200 stations against a PLC that answers every request after 5 ms: the seconds
//     from the host's start until every station is in order.
//   bench_line [--quick] [--seconds S]
// Windows of 30 s; quick: 100, 250 and 50 stations, 5 s windows.
// Exits 1 when a program does not start or a station never comes in order.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "bench_report.h"
#include "platform/modbus/tag_map.h"
#include "platform/mqtt/broker.h"
#include "runtime/modbus/station_tag_map.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vk::bench::Program;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

/// Reads the lines a program adds to its output file, from where the last call ended.
class Lines {
 public:
  explicit Lines(std::string path) : path_(std::move(path)) {}
  template <class Each>
  void Read(Each each) {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    offset_ += chunk.size();
    partial_ += chunk;
    size_t start = 0, end;
    while ((end = partial_.find('\n', start)) != std::string::npos) {
      each(std::string_view(partial_).substr(start, end - start));
      start = end + 1;
    }
    partial_.erase(0, start);
  }

 private:
  std::string path_;
  size_t offset_ = 0;
  std::string partial_;
};

/// The number between `from` and `to` in `line`, or -1.
int Station(std::string_view line, std::string_view from, std::string_view to) {
  const size_t at = line.find(from);
  if (at == std::string_view::npos) return -1;
  const size_t begin = at + from.size();
  const size_t end = line.find(to, begin);
  if (end == std::string_view::npos) return -1;
  return std::atoi(std::string(line.substr(begin, end - begin)).c_str());
}

struct Options {
  bool quick = false;
  double seconds = 30;
};

/// A line: its folder, panel, tag map, broker, PLC, simulators and host.
class Line {
 public:
  Line(int stations, int delay_ms) : stations_(stations) {
    folder_ = fs::temp_directory_path() / ("varkelon-bench-line-" + std::to_string(::getpid()) +
                                           "-" + std::to_string(stations));
    fs::create_directories(folder_ / "logs");
    std::vector<vk::stations::StationOption> all;
    std::string panel;
    for (int i = 1; i <= stations; ++i) {
      all.push_back({"M1", static_cast<int16_t>(i), 0});
      panel += "M1:" + std::to_string(i) + "\n";
    }
    std::ofstream(File("panel.txt")) << panel;
    // One unit holds 524 stations: the rest go to unit 2, laid out the same way.
    std::vector<vk::modbus::TagRow> rows;
    for (size_t from = 0, unit = 1; from < all.size(); from += 500, ++unit) {
      std::vector<vk::stations::StationOption> part(
          all.begin() + static_cast<long>(from),
          all.begin() + static_cast<long>(std::min(all.size(), from + 500)));
      std::vector<vk::modbus::TagRow> unit_rows;
      std::string error;
      if (!vk::runtime::StationTagMap(part, unit_rows, error)) Fail(error);
      for (vk::modbus::TagRow& row : unit_rows) {
        row.unit = static_cast<int>(unit);
        rows.push_back(row);
      }
    }
    std::ofstream(File("tags.csv")) << vk::modbus::FormatTagMap(rows);
    if (!broker_.Start()) Fail("cannot start mosquitto: " + broker_.Log());
    plc_ = std::make_unique<Program>(
        Bin("varkelon-plc-sim"),
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--tag-map", File("tags.csv"),
                                 "--panel", File("panel.txt"), "--delay-ms",
                                 std::to_string(delay_ms), "--trace"},
        File("plc.out"), File("plc.err"));
    const std::string marker = "listening on 127.0.0.1:";
    int port = 0;
    vk::bench::WaitFor(
        [&] {
          const std::string out = plc_->Out();
          const size_t at = out.find(marker);
          if (at != std::string::npos) port = std::atoi(out.c_str() + at + marker.size());
          return port != 0 || !plc_->Alive();
        },
        std::chrono::seconds(20));
    if (port == 0) Fail("varkelon-plc-sim did not start: " + plc_->Err());
    std::ofstream(File("host.ini"))
        << "[General]\nLogfilePath=" << (folder_ / "logs").string()
        << "\nLogfileLevel=0\n[Backends]\nServer=mqtt\nPlc=modbus\n[Mqtt]\nHost=127.0.0.1\nPort="
        << broker_.Port() << "\n[Modbus]\nHost=127.0.0.1\nPort=" << port
        << "\nTagMap=" << File("tags.csv") << "\n";
    for (int from = 1, n = 0; from <= stations; from += 250, ++n) {
      std::string part;
      for (int i = from; i < std::min(stations + 1, from + 250); ++i) {
        part += "M1:" + std::to_string(i) + "\n";
      }
      const std::string name = "stations-" + std::to_string(n);
      std::ofstream(File(name + ".txt")) << part;
      simulators_.push_back(std::make_unique<Program>(
          Bin("varkelon-station-sim"),
          std::vector<std::string>{"--settings", File("host.ini"), "--panel", File(name + ".txt"),
                                   "--interval", "3"},
          File(name + ".out"), File(name + ".err")));
      simulator_lines_.emplace_back(File(name + ".out"));
    }
  }

  ~Line() {
    host_.reset();
    simulators_.clear();
    plc_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  void StartHost() {
    started_ = Clock::now();
    host_ = std::make_unique<Program>(
        Bin("varkelon-host"),
        std::vector<std::string>{"--settings", File("host.ini"), "--panel", File("panel.txt")},
        File("host.out"), File("host.err"));
  }

  /// Waits until every station has shown status 3; the seconds from the host's start.
  double WaitUntilInOrder(std::chrono::seconds limit) {
    Lines out(File("host.out"));
    std::set<int> in_order;
    const bool all = vk::bench::WaitFor(
        [&] {
          out.Read([&](std::string_view line) {
            if (line.find("] state: 3 ") == std::string_view::npos) return;
            in_order.insert(Station(line, "[M1_StampInspection_", "]"));
          });
          return static_cast<int>(in_order.size()) == stations_ || !host_->Alive();
        },
        limit, std::chrono::milliseconds(100));
    if (!all || static_cast<int>(in_order.size()) != stations_) {
      std::printf("  %zu of %d stations in order after %.0f s\n", in_order.size(), stations_,
                  Seconds(Clock::now() - started_));
      return NAN;
    }
    return Seconds(Clock::now() - started_);
  }

  /// The records published from now on: call MarkPublished at the window's start.
  void MarkPublished() {
    for (Lines& lines : simulator_lines_) lines.Read([](std::string_view) {});
  }
  /// The Data and Hand records published since MarkPublished, by station and counter.
  std::set<std::pair<int, int>> Published() {
    std::set<std::pair<int, int>> published;
    const std::string_view sent = "] sent Data_ToPlc and Handshake_ToPlc ";
    for (Lines& lines : simulator_lines_) {
      lines.Read([&](std::string_view line) {
        const size_t at = line.find(sent);
        if (at == std::string_view::npos) return;
        const int station = Station(line, "[M1_StampInspection_", "]");
        published.insert({station, std::atoi(std::string(line.substr(at + sent.size())).c_str())});
      });
    }
    return published;
  }
  /// The records written to the PLC, both channels counted apart (Data, Hand).
  std::pair<std::set<std::pair<int, int>>, std::set<std::pair<int, int>>> Written() {
    std::set<std::pair<int, int>> data, hand;
    Lines lines(File("plc.out"));
    lines.Read([&](std::string_view line) {
      if (line.rfind("write ", 0) != 0) return;
      for (auto [channel, into] :
           {std::pair{"_bsi_datazs", &data}, std::pair{"_bsi_handzs", &hand}}) {
        const int station = Station(line, channel, "> = {");
        if (station < 0 || line.find(std::string(channel) + "auf") != std::string_view::npos)
          continue;
        const size_t brace = line.find("> = {");
        into->insert({station, std::atoi(std::string(line.substr(brace + 5)).c_str())});
      }
    });
    return {data, hand};
  }

  Program& host() { return *host_; }
  std::vector<std::unique_ptr<Program>>& simulators() { return simulators_; }
  std::string File(const std::string& name) const { return (folder_ / name).string(); }

  [[noreturn]] static void Fail(const std::string& why) {
    std::fprintf(stderr, "bench_line: %s\n", why.c_str());
    std::exit(1);
  }

 private:
  static std::string Bin(const std::string& program) {
    return (fs::canonical("/proc/self/exe").parent_path() / program).string();
  }

  int stations_;
  fs::path folder_;
  vk::test::Broker broker_;
  std::unique_ptr<Program> plc_, host_;
  std::vector<std::unique_ptr<Program>> simulators_;
  std::vector<Lines> simulator_lines_;
  Clock::time_point started_;
};

/// What a line of stations publishing every 3 s showed.
struct RealRun {
  double start = NAN;  // seconds from the host's start until all were in order
  double cpu = 0, wall = 0;
  size_t records = 0, delivered = 0;
  bool ended = false;
  double Delivered() const {
    return records > 0 ? static_cast<double>(delivered) / static_cast<double>(records) : NAN;
  }
};

RealRun RealStations(int stations, const Options& options, std::chrono::seconds start_limit) {
  std::printf("%d stations on MQTT and Modbus, a record each every 3 s ...\n", stations);
  RealRun run;
  Line line(stations, 0);
  // The simulators connect: a second for each thousand of stations, at least two.
  std::this_thread::sleep_for(std::chrono::seconds(std::max(2, stations / 1000)));
  line.StartHost();
  run.start = line.WaitUntilInOrder(start_limit);
  // A start that missed its limit still gets its window: what reaches the PLC then
  // tells how much a slow start loses.
  if (!line.host().Alive()) return run;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  line.MarkPublished();
  const double cpu_before = vk::bench::CpuSeconds(line.host().pid());
  const Clock::time_point window_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(options.seconds));
  run.cpu = vk::bench::CpuSeconds(line.host().pid()) - cpu_before;
  run.wall = Seconds(Clock::now() - window_start);
  const auto published = line.Published();
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the last ones on their way
  const auto [data, hand] = line.Written();
  for (const auto& record : published) {
    run.records += 2;
    run.delivered += data.count(record) + hand.count(record);
  }
  run.ended = line.host().Stop(std::chrono::seconds(120));
  std::printf("  in order after %.1f s; in %.0f s: %zu records published, %zu written to the PLC\n",
              run.start, run.wall, run.records, run.delivered);
  if (!run.ended)
    std::printf("  varkelon-host did not end cleanly: %s\n", line.host().Err().c_str());
  return run;
}

std::string CpuDetail(const RealRun& run, int stations) {
  char detail[160];
  std::snprintf(detail, sizeof detail, "varkelon-host CPU %.2f s in %.1f s, %d stations", run.cpu,
                run.wall, stations);
  return detail;
}

std::string DeliveredDetail(const RealRun& run) {
  char detail[160];
  std::snprintf(detail, sizeof detail, "%zu of %zu records (Data and Hand) reached the PLC",
                run.delivered, run.records);
  return detail;
}

/// The line of 1,000 stations: the host's share of a core, and every record delivered.
bool ThousandStations(int stations, const Options& options) {
  const RealRun run = RealStations(stations, options, std::chrono::seconds(120));
  if (!std::isfinite(run.start)) return false;  // its figures need every station in order
  const std::string n = std::to_string(stations);
  vk::bench::Goal("stations-" + n + "-real-core-percent", run.cpu / run.wall * 100, 5, 1, "%",
                  CpuDetail(run, stations));
  vk::bench::Goal("stations-" + n + "-real-delivered", run.Delivered(), 1.0, 4, "",
                  DeliveredDetail(run), vk::bench::Bound::AtLeast);
  return run.ended;
}

/// The line of 10,000 stations: every record delivered, and a start within a minute.
/// The figures keep the full form's names in the quick form, which only shows that the
/// run works.
bool TenThousandStations(int stations, const Options& options) {
  // Waited for well beyond the goal, so a slow start still gives its figure.
  const RealRun run = RealStations(stations, options, std::chrono::seconds(300));
  // Four places: a share that misses by a few hundred records must not show as 1.00.
  vk::bench::Goal("stations-10000-real-delivered", run.Delivered(), 1.0, 4, "",
                  DeliveredDetail(run) + ", " + std::to_string(stations) + " stations",
                  vk::bench::Bound::AtLeast);
  vk::bench::Goal("stations-10000-real-start-s", run.start, 60, 1, " s",
                  "from the host's start until every one of " + std::to_string(stations) +
                      " stations shows status 3");
  if (run.wall > 0) {
    vk::bench::Figure("stations-10000-real-core-percent",
                      vk::bench::Format(run.cpu / run.wall * 100, 1, "%"),
                      CpuDetail(run, stations));
  }
  return std::isfinite(run.start) && run.ended;
}

bool SlowPlcStart(int stations) {
  std::printf("%d stations against varkelon-plc-sim --delay-ms 5 ...\n", stations);
  Line line(stations, 5);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  line.StartHost();
  const double start = line.WaitUntilInOrder(std::chrono::seconds(120));
  const bool ended = line.host().Stop(std::chrono::seconds(60));
  const std::string n = std::to_string(stations);
  vk::bench::Goal("plc-5ms-" + n + "-start-s", start, 15, 1, " s",
                  "from the host's start until every station shows status 3");
  return std::isfinite(start) && ended;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      options.quick = true;
      options.seconds = 5;
    } else if (a == "--seconds" && i + 1 < argc) {
      options.seconds = std::max(1.0, std::atof(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--seconds S]\n", argv[0]);
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool ok = ThousandStations(options.quick ? 100 : 1000, options);
  ok = TenThousandStations(options.quick ? 250 : 10000, options) && ok;
  ok = SlowPlcStart(options.quick ? 50 : 200) && ok;
  return ok ? 0 : 1;
}
