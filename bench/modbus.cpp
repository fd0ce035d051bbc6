// The PLC on Modbus TCP against varkelon-plc-sim on loopback:
//  1. a read of 2 registers and a write of 50 through the backend beside the same
//     calls made with libmodbus alone on a connection of their own (medians, p99,
//     ratio);
//  2. rounds of 200 stations' ticks (real Stamps, the station side simulated in this
//     process) against the simulator answering after 0 and after 5 ms: the start
//     until all are in order, a round in order, a round in which every station gets
//     a new array from the PLC, and the 400 writes when every station publishes; at
//     5 ms also over 2 and 4 connections, and with the image's block reads 8 in flight
//     together against the simulator serving 8 at once (quick: at 0 ms).
// A plain harness (make bench):
//   bench_modbus [--quick] [calls]      (quick: 200 calls, the 0 ms rounds only)

#include <modbus/modbus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "bench_report.h"
#include "control/stamp.h"
#include "fakes.h"
#include "platform/environment.h"
#include "platform/modbus/modbus_plc.h"
#include "platform/sim/sim_process.h"
#include "platform/sim/sim_world.h"
#include "platform/surface.h"
#include "runtime/modbus/station_tag_map.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

/// varkelon-plc-sim on a free port of 127.0.0.1, killed by its pid at the end.
class PlcSim {
 public:
  // Starts the simulator on port 0, so the system picks a free one, then polls the output file for
  // the line that names it. 200 tries 20 ms apart allow about four seconds; after that the whole
  // benchmark exits with 1.
  PlcSim(const fs::path& folder, std::vector<std::string> args) {
    const std::string name = folder / ("plc-sim-" + std::to_string(counter_++));
    out_ = name + ".out";
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    program_ = std::make_unique<vk::bench::Program>(VARKELON_BIN_DIR "/varkelon-plc-sim", args,
                                                    out_, name + ".err");
    const std::string marker = "listening on 127.0.0.1:";
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::ifstream in(out_);
      std::stringstream text;
      text << in.rdbuf();
      size_t at = text.str().find(marker);
      // atoi gives 0 while the digits are still missing after the marker, and 0 means "not known
      // yet", so the loop reads the file again.
      if (at != std::string::npos) port_ = std::atoi(text.str().c_str() + at + marker.size());
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port_ == 0) {
      std::fprintf(stderr, "varkelon-plc-sim did not start\n");
      std::exit(1);
    }
  }
  int port() const { return port_; }

 private:
  // Numbers the output files, since one run starts several simulators in the same folder and the
  // marker search must read the output of its own.
  static inline int counter_ = 0;
  std::string out_;
  std::unique_ptr<vk::bench::Program> program_;  // killed by its pid when the PlcSim goes
  int port_ = 0;
};

// Call it straight after the libmodbus call: the message comes from errno, which a later call
// could change.
void Check(bool ok) {
  if (!ok) {
    std::fprintf(stderr, "a libmodbus call failed: %s\n", modbus_strerror(errno));
    std::exit(1);
  }
}

struct Stats {
  double median, p99;
};

// Sorts its own copy, so the caller's order stays. The input must not be empty. The median is the
// element at size / 2, the upper middle one for an even count: 5000 values give indexes 2500 and
// 4950, five values give 2 and 4.
Stats Of(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// Both sides talk to one simulator, each on its own connection, and send the same registers and
// values, so the ratio shows what the backend adds to a bare libmodbus call.
void CompareCalls(const fs::path& folder, int calls) {
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // simulator and ReadTagMapFile open it. The raw calls below repeat its addresses and counts (0
  // and 2, 10 and 50); change them together.
  std::ofstream(folder / "tags.csv") << "name,unit,table,address,type,count\n"
                                        "Two,1,holding,0,int16,2\n"
                                        "Fifty,1,holding,10,int16,50\n";
  PlcSim plc(folder, {"--tag-map", (folder / "tags.csv").string()});
  vk::modbus::ModbusConfig config;
  config.port = plc.port();
  config.tags = vk::modbus::ReadTagMapFile((folder / "tags.csv").string()).rows;
  vk::modbus::ModbusLink link(config);
  modbus_t* raw = modbus_new_tcp("127.0.0.1", plc.port());
  modbus_set_slave(raw, 1);
  // Seconds and microseconds: half a second.
  modbus_set_response_timeout(raw, 0, 500000);
  if (modbus_connect(raw) != 0) {
    std::fprintf(stderr, "cannot connect: %s\n", modbus_strerror(errno));
    std::exit(1);
  }
  std::vector<int16_t> fifty(50);
  for (int i = 0; i < 50; ++i) fifty[static_cast<size_t>(i)] = static_cast<int16_t>(i * 7);
  const vk::Value fifty_value = vk::Value::Int16Array(fifty);
  // The same 50 values as unsigned registers, converted before the timing starts.
  std::vector<uint16_t> fifty_raw(fifty.begin(), fifty.end());
  uint16_t two[2];
  std::vector<double> backend_read, raw_read, backend_write, raw_write;
  // Stores microseconds. The std::function call lies inside the timed span for the backend and for
  // libmodbus alike.
  auto time = [](std::vector<double>& into, const std::function<void()>& call) {
    Clock::time_point start = Clock::now();
    call();
    into.push_back(Ms(Clock::now() - start) * 1000);
  };
  // The four calls take turns within one pass, so a slow phase of the machine falls on both sides.
  // Warm-up times go into a sink that is dropped with the pass: 200 calls mean 300 passes, of
  // which 200 count.
  for (int i = 0; i < calls + 100; ++i) {  // the first 100 warm up
    std::vector<double> sink;
    bool keep = i >= 100;
    time(keep ? backend_read : sink, [&] { link.Read("Two"); });
    time(keep ? raw_read : sink, [&] { Check(modbus_read_registers(raw, 0, 2, two) == 2); });
    time(keep ? backend_write : sink, [&] { link.Write("Fifty", fifty_value); });
    time(keep ? raw_write : sink,
         [&] { Check(modbus_write_registers(raw, 10, 50, fifty_raw.data()) == 50); });
  }
  modbus_close(raw);
  modbus_free(raw);
  std::printf("Calls against varkelon-plc-sim --delay-ms 0, %d each, alternating (us):\n", calls);
  std::printf("  %-22s %9s %9s %9s %9s %8s %8s\n", "", "backend", "", "libmodbus", "", "ratio", "");
  std::printf("  %-22s %9s %9s %9s %9s %8s %8s\n", "", "median", "p99", "median", "p99", "median",
              "p99");
  struct Row {
    const char* what;
    const char* figure;
    Stats backend, library;
  } rows[] = {{"read of 2 registers", "modbus-read-ratio", Of(backend_read), Of(raw_read)},
              {"write of 50 registers", "modbus-write-ratio", Of(backend_write), Of(raw_write)}};
  for (const Row& r : rows) {
    std::printf("  %-22s %9.1f %9.1f %9.1f %9.1f %8.2f %8.2f\n", r.what, r.backend.median,
                r.backend.p99, r.library.median, r.library.p99, r.backend.median / r.library.median,
                r.backend.p99 / r.library.p99);
  }
  for (const Row& r : rows) {
    char detail[120];
    std::snprintf(detail, sizeof detail,
                  "a %s through the backend, median %.0f us vs libmodbus %.0f us", r.what,
                  r.backend.median, r.library.median);
    vk::bench::Figure(r.figure, vk::bench::Format(r.backend.median / r.library.median, 2, "x"),
                      detail);
  }
}

/// Rounds of 200 stations against varkelon-plc-sim answering after `delay_ms`, on
/// `connections` connections, with `in_flight` block reads of the image in flight
/// together (the simulator serving as many at once); gives a round in order's median.
double StationRounds(const fs::path& folder, int delay_ms, int connections = 1, int in_flight = 1) {
  constexpr int kStations = 200;
  std::vector<vk::stations::StationOption> options;
  std::vector<std::string> args = {"--delay-ms",  std::to_string(delay_ms), "--send-every", "3600",
                                   "--in-flight", std::to_string(in_flight)};
  for (int i = 1; i <= kStations; ++i) {
    options.push_back({"M1", static_cast<int16_t>(i), 0});
    args.push_back("--station");
    args.push_back("M1:" + std::to_string(i));
  }
  PlcSim plc(folder, args);
  vk::modbus::ModbusConfig config;
  config.port = plc.port();
  std::string error;
  vk::runtime::StationTagMap(options, config.tags, error);
  config.counted = vk::runtime::CountedArrays(config.tags);
  config.connections = connections;
  config.connection_of = vk::runtime::SpreadStations(config.tags, connections);
  config.max_in_flight = in_flight;
  auto link = std::make_shared<vk::modbus::ModbusLink>(config);

  vk::sim::RecordingQueue queue;
  vk::sim::SimWorld world(queue);
  vk::sim::SimProcess process(world);
  process.plc_program_runs = false;
  long reports = 0;
  vk::Environment& env = vk::Env();
  env.server = &world;
  vk::ReleasePlcForThisThread();
  env.plc_factory = vk::modbus::PlcFactory(link);
  env.error_sink_factory = [&reports]() -> std::unique_ptr<vk::ErrorSink> {
    return std::make_unique<vk::test::CountingSink>(&reports);
  };

  struct Station {
    vk::test::QuietSurface surface;
    std::unique_ptr<vk::Stamp> stamp;
  };
  std::vector<std::unique_ptr<Station>> stations;
  auto round = [&] {
    queue.RunAll();
    Clock::time_point start = Clock::now();
    for (auto& s : stations) {
      if (s->surface.timer.enabled && s->surface.timer.on_tick) s->surface.timer.on_tick();
    }
    return Ms(Clock::now() - start);
  };
  auto all_in_order = [&] {
    return std::all_of(stations.begin(), stations.end(),
                       [](const auto& s) { return s->stamp->CurrentValues.StatusCode == 3; });
  };

  Clock::time_point start = Clock::now();
  for (int i = 1; i <= kStations; ++i) {
    int16_t number = static_cast<int16_t>(i), machine = 1;
    std::string designation = "M1";
    process.AddStation(designation, number);
    auto s = std::make_unique<Station>();
    s->stamp = std::make_unique<vk::Stamp>(s->surface);
    s->stamp->Init(number, machine, designation);
    stations.push_back(std::move(s));
  }
  int start_rounds = 0;
  while (!all_in_order() && start_rounds < 60) {
    round();
    ++start_rounds;
  }
  double start_ms = Ms(Clock::now() - start);
  vk::modbus::ModbusLink::Stats at_start = link->stats();

  // Rounds a second apart, as the timers tick: each finds the image aged.
  std::vector<double> in_order;
  int64_t requests_before = link->stats().requests;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    in_order.push_back(round());
  }
  double requests_per_round = (link->stats().requests - requests_before) / 5.0;

  // The PLC sends every station a new Data record (its counter in element 0, as a PLC
  // program writes it): arrays and counters in one go, then a round.
  modbus_t* raw = modbus_new_tcp("127.0.0.1", plc.port());
  modbus_set_slave(raw, 1);
  modbus_set_response_timeout(raw, 5, 0);
  Check(modbus_connect(raw) == 0);
  for (int block = 0; block < kStations * 5; block += 125) {
    std::vector<uint16_t> scalars(125);
    Check(modbus_read_registers(raw, block, 125, scalars.data()) == 125);
    for (int i = 2; i < 125; i += 5) {
      scalars[static_cast<size_t>(i)] += 1;  // ..datavsauf, and element 0 of ..datavs
      const int station = (block + i) / 5;
      Check(modbus_write_register(raw, kStations * 5 + 120 * station + 50,
                                  scalars[static_cast<size_t>(i)]) == 1);
    }
    Check(modbus_write_registers(raw, block, 123, scalars.data()) == 123);
    Check(modbus_write_registers(raw, block + 123, 2, scalars.data() + 123) == 2);
  }
  modbus_close(raw);
  modbus_free(raw);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  int64_t before_new = link->stats().requests;
  double new_arrays = round();
  int64_t new_requests = link->stats().requests - before_new;

  // Every station publishes Data and Hand: 400 notifications, each a write of an array.
  process.Step();
  Clock::time_point published = Clock::now();
  queue.RunAll();
  double notifications = Ms(Clock::now() - published);

  std::printf(
      "200 stations against varkelon-plc-sim --delay-ms %d, %d connection%s, %d in flight:\n"
      "  start until all in order   %8.0f ms (%d rounds, %lld requests)\n"
      "  a round in order           %8.1f ms median, %.1f ms max (%.1f requests a round)\n"
      "  a round with new PLC data  %8.1f ms (%lld requests)\n"
      "  400 station arrays written %8.1f ms (the notifications of one publication)\n"
      "  run-time errors: %ld\n",
      delay_ms, connections, connections == 1 ? "" : "s", in_flight, start_ms, start_rounds,
      static_cast<long long>(at_start.requests), Of(in_order).median,
      *std::max_element(in_order.begin(), in_order.end()), requests_per_round, new_arrays,
      static_cast<long long>(new_requests), notifications, reports);

  stations.clear();
  vk::ReleasePlcForThisThread();
  env.plc_factory = nullptr;
  env.server = nullptr;
  return Of(in_order).median;
}

}  // namespace

int main(int argc, char** argv) {
  const vk::bench::QuickCount args = vk::bench::ParseQuickCount(argc, argv, 5000, 200, 100);
  const int calls = args.count;
  const bool quick = args.quick;
  fs::path folder =
      fs::temp_directory_path() / ("varkelon-bench-modbus-" + std::to_string(getpid()));
  fs::create_directories(folder);
  vk::test::FakeModule module;
  module.folder = folder.string();
  vk::Env().module = &module;
  std::ofstream(module.SettingsFile())
      << "[General]\nLogfilePath=" << folder.string() << "\nTimerTimeOut=1\n";
  CompareCalls(folder, calls);
  StationRounds(folder, 0);
  StationRounds(folder, 0, 1, 8);
  if (!quick) {
    const double one_at_a_time = StationRounds(folder, 5);
    // The host makes one request at a time: more connections share the same requests.
    StationRounds(folder, 5, 2);
    StationRounds(folder, 5, 4);
    // The image's block reads in flight together, to a PLC that serves eight at once.
    const double together = StationRounds(folder, 5, 1, 8);
    char detail[160];
    std::snprintf(detail, sizeof detail,
                  "a round of 200 stations in order at 5 ms a request, MaxInFlight 8: %.1f ms vs "
                  "%.1f ms one request at a time",
                  together, one_at_a_time);
    vk::bench::Figure("modbus-5ms-round-in-flight-ratio",
                      vk::bench::Format(together / one_at_a_time, 2, "x"), detail);
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
