// The exchange of real Stamps with a PLC on OPC UA: the station side is the simulation
// in this process, the PLC a server process (varkelon-plc-sim --opcua or node-opcua),
// the ticks and the client's event loop driven by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "control/stamp.h"
#include "platform/opcua/errors.h"
#include "platform/opcua/opcua_plc.h"
#include "platform/opcua/opcua_servers.h"
#include "platform/sim/recording_queue.h"
#include "platform/sim/sim_process.h"
#include "platform/sim/sim_world.h"
#include "runtime/opcua/station_node_map.h"
#include "test.h"

namespace vk::opcua {
namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

/// Stamps M1:1 ... on the simulated server, their PLC on OPC UA.
class OpcUaStampTest : public test::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    Env().server = &world;
    process.plc_program_runs = false;  // the PLC is real
    process.station_period = 1.0;
    test::WriteFile(module.SettingsFile(),
                    "[General]\nLogfilePath=" + dir.path.string() + "\nTimerTimeOut=1\n");
    map = dir.File("nodes.csv");
    std::string error;
    ASSERT_TRUE(runtime::WriteStationNodeMap({{"M1", 1, 0}}, map, "test", error)) << error;
  }
  void TearDown() override {
    stamp.reset();  // it writes status 0 as it goes
    link.reset();
    CoreTest::TearDown();
  }

  void UsePlc(const std::string& endpoint) {
    OpcUaConfig config;
    config.endpoint = endpoint;
    config.nodes = ReadNodeMapFile(map).rows;
    config.counted = runtime::CountedNodes(config.nodes);
    link = std::make_shared<OpcUaLink>(config, loop);
    ReleasePlcForThisThread();
    Env().plc_factory = PlcFactory(link);
  }

  void AddStation() {
    process.AddStation("M1", 1);
    surface = std::make_unique<test::FakeSurface>();
    stamp = std::make_unique<Stamp>(*surface);
    int16_t number = 1, machine = 1;
    std::string designation = "M1";
    stamp->Init(number, machine, designation);
  }

  /// A round of the line, `period_ms` long: the station publishes when due, the
  /// notifications run, the control ticks, then the client's loop runs.
  bool RunUntil(const std::function<bool()>& done, double limit_ms, int period_ms = 100) {
    Clock::time_point start = Clock::now();
    while (MsSince(start) < limit_ms) {
      process.Advance(period_ms / 1000.0);
      queue.RunAll();
      if (surface->timer.enabled) surface->timer.Tick();
      if (done()) return true;
      loop.Run(period_ms);
    }
    return false;
  }

  /// Reports other than those of the PLC's connection.
  std::vector<std::string> OtherReports() const {
    std::vector<std::string> out;
    for (const test::Report& r : reports) {
      if (r.source != kSource ||
          (r.number != opcuaerr::kNotReachable && r.number != opcuaerr::kConnectionLost &&
           r.number != opcuaerr::kTimeOut)) {
        out.push_back(r.description + " @ " + r.text);
      }
    }
    return out;
  }

  sim::RecordingQueue queue;
  sim::SimWorld world{queue};
  sim::SimProcess process{world};
  test::PollLoop loop;
  std::string map;
  std::shared_ptr<OpcUaLink> link;
  std::unique_ptr<test::FakeSurface> surface;
  std::unique_ptr<Stamp> stamp;
};

TEST_F(OpcUaStampTest, TheExchangeRunsAgainstThePlcSimulator) {
  // Given varkelon-plc-sim --opcua running the PLC program, the station should reach
  // status 3 in the PLC, its arrays should be acknowledged by the PLC program, and the
  // PLC's own arrays should reach the station, with no run-time error on the way.
  test::TempDir servers;
  test::OpcUaSim plc(servers, {"--station", "M1:1", "--send-every", "1"});
  UsePlc(plc.endpoint());
  AddStation();
  test::RawOpcUa raw(plc.endpoint());
  const sim::SimProcess::Station& s = process.stations()[0];
  const std::string ns = runtime::kDefaultNamespace;
  auto held = [&](const char* node) {
    return raw.Read(ns, std::string("s=Varkelon.M1_1.") + node);
  };
  bool done = RunUntil(
      [&] {
        return held("Status") == std::vector<double>{3} && s.data_counter > 1 &&
               held("DataToPlcAck") == std::vector<double>{double(s.data_counter)} &&
               held("HandToPlcAck") == std::vector<double>{double(s.hand_counter)} &&
               s.received_data >= 2 && s.received_hand >= 2;
      },
      10000);
  EXPECT_TRUE(done) << "station counter " << s.data_counter << ", received " << s.received_data;
  const Value published = world.ServerValue(s.names.data_to_plc);
  std::vector<double> expected;
  for (int i = 0; i < published.Count(); ++i) expected.push_back(published.NumberAt(i));
  EXPECT_EQ(expected, held("DataToPlc"));
  EXPECT_EQ(std::vector<std::string>{}, OtherReports());
  EXPECT_TRUE(reports.empty()) << reports[0].description;
}

TEST_F(OpcUaStampTest, AfterNodeOpcUaRestartsEveryRecordArrivesOnceAndTheImageIsFedAgain) {
  // Given node-opcua with retentive values sending a PLC record every second, and the
  // station publishing its own, a server restart mid-run should end in a new session whose
  // subscription feeds the image again; every PLC record should reach the station once,
  // in order, none missing, and every station record the PLC once.
  test::TempDir servers;
  test::NodeOpcUaPeer peer(servers, map, 1.0, servers.File("state.json"));
  UsePlc(peer.endpoint());
  AddStation();
  const sim::SimProcess::Station& s = process.stations()[0];
  std::vector<int> delivered;
  world.on_server_write = [&](const std::string& name, const Value& value) {
    if (name == s.names.data_from_plc) delivered.push_back(static_cast<int>(value.NumberAt(0)));
  };
  ASSERT_TRUE(RunUntil([&] { return delivered.size() >= 3 && s.data_counter >= 3; }, 20000));
  const int64_t notified = link->stats().notifications;
  // The station publishes nothing while the PLC is away: a record it replaced then would
  // never have been the PLC's to take.
  process.stations_run = false;
  peer.Stop();
  RunUntil([] { return false; }, 1500);
  peer.Start();
  process.stations_run = true;
  const size_t before = delivered.size();
  const int16_t station_before = s.data_counter;
  EXPECT_TRUE(RunUntil(
      [&] { return delivered.size() >= before + 3 && s.data_counter >= station_before + 2; },
      30000))
      << delivered.size() << " delivered";
  EXPECT_EQ(2, link->stats().sessions);
  EXPECT_GT(link->stats().notifications, notified + 3) << "no notifications after the restart";
  // The PLC's records: each once, one after another.
  for (size_t i = 1; i < delivered.size(); ++i) {
    EXPECT_EQ(delivered[i - 1] + 1, delivered[i]) << "record " << i;
  }
  // The station's records, as the PLC took them: each once, up to the one acknowledged.
  std::map<int, int> taken;
  std::istringstream out(peer.Out());
  std::string line;
  const std::string prefix = "recv " + s.names.data_zs + " ";
  while (std::getline(out, line)) {
    if (line.rfind(prefix, 0) == 0 && line.size() > 4 && line.substr(line.size() - 4) == " new") {
      ++taken[std::stoi(line.substr(prefix.size()))];
    }
  }
  for (int counter = 1; counter < s.data_counter; ++counter) {
    EXPECT_EQ(1, taken[counter]) << "station record " << counter << " of " << s.data_counter;
  }
  EXPECT_EQ(std::vector<std::string>{}, OtherReports());
}

}  // namespace
}  // namespace vk::opcua
