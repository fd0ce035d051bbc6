#pragma once

// What the end-to-end benchmarks share (bench/e2e.cpp on Modbus, bench/opcua_e2e.cpp on
// OPC UA): the station's records, its first publications, and the run of records
// alternating between varkelon-host and a minimal bridge, one in flight, with its table.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_mqtt.h"
#include "bench_process.h"
#include "platform/sim/sim_process.h"

namespace vk::bench {

/// A Data record of the station: `counter`, then 1, 2, ... as JSON.
inline std::string E2eRecord(int counter) {
  std::string r = "[" + std::to_string(counter);
  for (int i = 1; i < vk::sim::kDataLength; ++i) r += "," + std::to_string(i);
  return r + "]";
}

/// What station M1:1 has published before the host starts.
inline void PublishFirstRecords(MqttClient& station) {
  const std::string prefix = "varkelon/M1_StampInspection_1/";
  station.Publish(prefix + "Status", "1");
  station.Publish(prefix + "Data_FromPlc", E2eRecord(0));
  station.Publish(prefix + "Handshake_FromPlc", "[0,0,0,0,0,0,0,0,0,0]");
  station.Publish(prefix + "Handshake_ToPlc", "[0,0,0,0,0,0,0,0,0,0]");
  station.Publish(prefix + "Data_ToPlc", E2eRecord(0));
}

/// One side of the run: varkelon-host (index 0) or the bridge (1), the topic its
/// station publishes on, and what was measured.
struct E2eSide {
  const char* name;
  std::string topic;
  std::vector<double> us;  // publication to the write's arrival, per record
  int lost = 0;
  double cpu = 0;  // seconds of its process during the run
  int16_t counter = 0;
};

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

/// Waits for the write of `counter` into side `index`'s PLC array; its arrival time.
using WaitForWrite = std::function<bool(size_t index, int counter, std::chrono::milliseconds limit,
                                        std::chrono::steady_clock::time_point& when)>;

/// The run: the bridge's first record until one arrives (`bridge_ready` says so), 200
/// alternating records of warm-up, then `records` each, one in flight, with the CPU time
/// of both processes.
inline void RunAlternating(E2eSide (&sides)[2], MqttClient& station, const WaitForWrite& wait,
                           const std::function<bool()>& bridge_ready, int records, pid_t host,
                           pid_t bridge) {
  auto one = [&](size_t index, bool keep) {
    E2eSide& side = sides[index];
    side.counter = vk::sim::NextCounter(side.counter);
    const auto sent = std::chrono::steady_clock::now();
    station.Publish(side.topic, E2eRecord(side.counter));
    std::chrono::steady_clock::time_point arrived;
    if (!wait(index, side.counter, std::chrono::seconds(2), arrived)) {
      if (keep) ++side.lost;
      return;
    }
    if (keep) side.us.push_back(std::chrono::duration<double, std::micro>(arrived - sent).count());
  };
  // The bridge's subscription may still be on its way.
  for (int i = 0; i < 50 && !bridge_ready(); ++i) one(1, false);
  for (int i = 0; i < 200; ++i) one(static_cast<size_t>(i % 2), false);  // warm-up
  const double before[2] = {CpuSeconds(host), CpuSeconds(bridge)};
  for (int i = 0; i < 2 * records; ++i) one(static_cast<size_t>(i % 2), true);
  sides[0].cpu = CpuSeconds(host) - before[0];
  sides[1].cpu = CpuSeconds(bridge) - before[1];
}

/// The table of both sides; false when a side lost records or measured none.
inline bool PrintSides(const E2eSide (&sides)[2]) {
  bool ok = true;
  std::printf("  %-14s %8s %10s %10s %16s %6s\n", "", "records", "median", "p99", "CPU per record",
              "lost");
  for (const E2eSide& s : sides) {
    const double per = s.us.empty() ? 0 : s.cpu / static_cast<double>(s.us.size() + s.lost) * 1e6;
    std::printf("  %-14s %8zu %7.1f us %7.1f us %13.1f us %6d\n", s.name, s.us.size(),
                Percentile(s.us, 0.5), Percentile(s.us, 0.99), per, s.lost);
    if (s.lost > 0 || s.us.empty()) ok = false;
  }
  return ok;
}

/// CPU seconds per record measured.
inline double CpuPerRecord(const E2eSide& s) {
  return s.cpu / static_cast<double>(std::max<size_t>(1, s.us.size()));
}

}  // namespace vk::bench
