// A whole line on the real protocols: 200 stations played by varkelon-station-sim on a
// private mosquitto, varkelon-host between the broker and varkelon-plc-sim, which
// answers every request after 5 ms. The stations' records and the ticks that put the
// stations in order share the host's one thread and the PLC's one connection.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/modbus/servers.h"
#include "platform/mqtt/broker.h"
#include "test.h"

namespace vk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kHost = VARKELON_BIN_DIR "/varkelon-host";
const std::string kStationSim = VARKELON_BIN_DIR "/varkelon-station-sim";

/// The stations that printed "state: 3" in a host's output.
std::set<std::string> InOrder(const std::string& out) {
  std::set<std::string> stations;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t end = line.find("] state: 3 ");
    if (line.rfind('[', 0) == 0 && end != std::string::npos)
      stations.insert(line.substr(1, end - 1));
  }
  return stations;
}

/// The Data record counters per station in the lines of `text` that follow `marker`
/// ("] sent Data_ToPlc and Handshake_ToPlc " for the station simulator, the record's
/// element 0 in the PLC simulator's trace "write ..._bsi_datazsN> = {C,").
std::map<std::string, std::set<int>> Counters(const std::string& text, bool published) {
  std::map<std::string, std::set<int>> counters;
  std::istringstream in(text);
  std::string line;
  const std::string sent = "] sent Data_ToPlc and Handshake_ToPlc ";
  const std::string written = "_bsi_datazs";
  while (std::getline(in, line)) {
    if (published) {
      const size_t at = line.find(sent);
      if (line.rfind("[M1_StampInspection_", 0) != 0 || at == std::string::npos) continue;
      const std::string number = line.substr(20, at - 20);
      counters[number].insert(std::stoi(line.substr(at + sent.size())));
    } else {
      const size_t at = line.find(written);
      const size_t brace = line.find("> = {");
      if (line.rfind("write ", 0) != 0 || at == std::string::npos || brace == std::string::npos ||
          line.compare(at + written.size(), 3, "auf") == 0) {
        continue;
      }
      const std::string number = line.substr(at + written.size(), brace - at - written.size());
      counters[number].insert(std::stoi(line.substr(brace + 5)));
    }
  }
  return counters;
}

TEST(LineStartTest, TwoHundredStationsAgainstAPlcThatAnswersIn5MsComeInOrderAndLoseNoRecord) {
  // Given 200 stations publishing a record every 10 s and a PLC that answers after 5 ms,
  // every station should come in order (status 3) well within a minute, although every
  // notification before a station's first data tick makes a full transfer; and every
  // record published once all were in order should reach the PLC.
  constexpr int kStations = 200;
  TempDir dir, plc_out, sim_out, host_out;
  std::string panel;
  for (int i = 1; i <= kStations; ++i) panel += "M1:" + std::to_string(i) + "\n";
  WriteFile(dir.File("panel.txt"), panel);
  ChildProcess writer(
      kHost, {"--panel", dir.File("panel.txt"), "--write-tag-map", dir.File("tags.csv")}, dir);
  ASSERT_EQ(0, writer.Wait(30s)) << writer.Err();
  PlcSim plc(plc_out, {"--panel", dir.File("panel.txt"), "--delay-ms", "5", "--send-every", "3600",
                       "--trace"});
  ASSERT_NE(0, plc.port());
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string settings = dir.File("host.ini");
  WriteFile(settings, "[General]\nLogfilePath=" + dir.path.string() +
                          "\nLogfileLevel=0\n[Backends]\nServer=mqtt\nPlc=modbus\n[Mqtt]\n"
                          "Host=127.0.0.1\nPort=" +
                          broker.Port() + "\n[Modbus]\nPort=" + std::to_string(plc.port()) +
                          "\nTagMap=" + dir.File("tags.csv") + "\n");
  ChildProcess simulator(
      kStationSim, {"--settings", settings, "--panel", dir.File("panel.txt"), "--interval", "10"},
      sim_out);
  ChildProcess host(kHost, {"--settings", settings, "--panel", dir.File("panel.txt")}, host_out);

  const Clock::time_point start = Clock::now();
  // Polled slowly: the host's output grows by megabytes, and the machine is the host's.
  size_t in_order = 0;
  while (in_order < kStations && Clock::now() - start < 60s) {
    std::this_thread::sleep_for(250ms);
    in_order = InOrder(host.Out()).size();
  }
  ASSERT_EQ(static_cast<size_t>(kStations), in_order) << host.Err();
  std::printf("all %d stations in order after %.1f s\n", kStations,
              std::chrono::duration<double>(Clock::now() - start).count());
  const size_t published_before = simulator.Out().size();
  std::this_thread::sleep_for(22s);  // two records from every station
  simulator.Signal(SIGTERM);
  EXPECT_EQ(0, simulator.Wait(20s)) << simulator.Err();
  std::this_thread::sleep_for(3s);  // the last ones on their way
  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait(60s)) << host.Err();

  const auto published = Counters(simulator.Out().substr(published_before), true);
  const auto written = Counters(plc.process().Out(), false);
  ASSERT_EQ(static_cast<size_t>(kStations), published.size());
  size_t records = 0, lost = 0;
  std::string first_lost;
  for (const auto& [station, counters] : published) {
    const auto it = written.find(station);
    for (int c : counters) {
      ++records;
      if (it == written.end() || it->second.count(c) == 0) {
        if (lost++ == 0) first_lost = "station " + station + " record " + std::to_string(c);
      }
    }
  }
  EXPECT_GE(records, 2u * kStations);
  EXPECT_EQ(0u, lost) << "of " << records << " records, first " << first_lost;
}

}  // namespace
}  // namespace vk::test
