// The exchange of real Stamps with a PLC on Modbus TCP: the station side is the
// simulation in this process, the PLC a server process (varkelon-plc-sim or
// pymodbus), the ticks driven by the test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "control/stamp.h"
#include "fakes.h"
#include "platform/modbus/errors.h"
#include "platform/modbus/modbus_plc.h"
#include "platform/modbus/servers.h"
#include "platform/sim/recording_queue.h"
#include "platform/sim/sim_process.h"
#include "platform/sim/sim_world.h"
#include "runtime/modbus/station_tag_map.h"
#include "test.h"

namespace vk::modbus {
namespace {

using test::MsSince;
using test::PlcSim;
using test::RawClient;
using Clock = std::chrono::steady_clock;

/// Stamps M1:1 ... on the simulated server, their PLC on Modbus.
class ModbusStampTest : public test::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    Env().server = &world;
    process.plc_program_runs = false;  // the PLC is real
    process.station_period = 1.0;
    test::WriteFile(module.SettingsFile(),
                    "[General]\nLogfilePath=" + dir.path.string() + "\nTimerTimeOut=1\n");
  }
  void TearDown() override {
    stations.clear();  // each Stamp writes status 0 as it goes
    CoreTest::TearDown();
  }

  /// The PLC at `port` with the generated map of `count` stations.
  void UsePlc(int port, int count, int image_max_age_ms = 200, int max_in_flight = 1) {
    std::vector<stations::StationOption> options;
    for (int i = 1; i <= count; ++i) options.push_back({"M1", static_cast<int16_t>(i), 0});
    ModbusConfig config;
    config.port = port;
    config.image_max_age_ms = image_max_age_ms;
    config.max_in_flight = max_in_flight;
    std::string error;
    ASSERT_TRUE(runtime::StationTagMap(options, config.tags, error)) << error;
    config.counted = runtime::CountedArrays(config.tags);
    link = std::make_shared<ModbusLink>(config);
    ReleasePlcForThisThread();
    Env().plc_factory = PlcFactory(link);
  }

  struct Station {
    test::FakeSurface surface;
    std::unique_ptr<Stamp> stamp;
  };

  void AddStations(int count) {
    for (int i = 1; i <= count; ++i) {
      int16_t number = static_cast<int16_t>(i), machine = 1;
      std::string designation = "M1";
      process.AddStation(designation, number);
      auto s = std::make_unique<Station>();
      s->stamp = std::make_unique<Stamp>(s->surface);
      s->stamp->Init(number, machine, designation);
      stations.push_back(std::move(s));
    }
  }

  /// One second of the line, `seconds` long: the stations publish when due, the
  /// notifications run, then every control ticks once.
  void Round(double seconds) {
    process.Advance(seconds);
    queue.RunAll();
    for (auto& s : stations) {
      if (s->surface.timer.enabled) s->surface.timer.Tick();
    }
  }

  /// Rounds every `period_ms` until `done` or `limit_ms` passed; whether it got done.
  bool RunUntil(const std::function<bool()>& done, double limit_ms, int period_ms = 100) {
    Clock::time_point start = Clock::now();
    while (MsSince(start) < limit_ms) {
      Round(period_ms / 1000.0);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
    }
    return false;
  }

  /// Reports other than those of the PLC's connection (1101 to 1107).
  std::vector<std::string> OtherReports() const {
    std::vector<std::string> out;
    for (const test::Report& r : reports) {
      if (r.number < modbuserr::kNotReachable || r.number > modbuserr::kBadAnswer) {
        out.push_back(r.description + " @ " + r.text);
      }
    }
    return out;
  }

  sim::RecordingQueue queue;
  sim::SimWorld world{queue};
  sim::SimProcess process{world};
  std::shared_ptr<ModbusLink> link;
  std::vector<std::unique_ptr<Station>> stations;
};

std::vector<uint16_t> Registers(const Value& array) {
  std::vector<uint16_t> out;
  for (int i = 0; i < array.Count(); ++i) {
    out.push_back(static_cast<uint16_t>(static_cast<int16_t>(array.NumberAt(i))));
  }
  return out;
}

TEST_F(ModbusStampTest, TheExchangeRunsAgainstThePlcSimulator) {
  // Given varkelon-plc-sim running the PLC program, the station should reach status 3
  // in the PLC, its arrays should be acknowledged by the PLC program, and the PLC's
  // own arrays should reach the station, with no run-time error on the way.
  test::TempDir servers;
  PlcSim plc(servers, {"--station", "M1:1", "--send-every", "1"});
  ASSERT_NE(0, plc.port());
  UsePlc(plc.port(), 1);
  AddStations(1);
  RawClient raw(plc.port());
  const sim::SimProcess::Station& s = process.stations()[0];
  bool done = RunUntil(
      [&] {
        std::vector<uint16_t> scalars = raw.Read(0, 5);  // status, datazsauf, ..., handvsauf
        return scalars[0] == 3 && s.data_counter > 1 && scalars[1] == s.data_counter &&
               scalars[3] == s.hand_counter && s.received_data >= 2 && s.received_hand >= 2;
      },
      10000);
  EXPECT_TRUE(done) << "status " << raw.Read(0, 1)[0] << ", station counter " << s.data_counter
                    << ", acknowledged " << raw.Read(1, 1)[0] << ", received " << s.received_data;
  EXPECT_EQ(Registers(world.ServerValue(s.names.data_to_plc)), raw.Read(5, 50));
  EXPECT_EQ(std::vector<std::string>{}, OtherReports());
  EXPECT_TRUE(reports.empty()) << reports[0].description;
}

TEST_F(ModbusStampTest, TheExchangeRunsAgainstAPeerNobodyHereWrote) {
  // Given pymodbus holding the station's registers (no PLC program), the status, the
  // station's Data array should land in its registers as pymodbus reads them, and an
  // array pymodbus's client puts there with a new counter should reach the station.
  test::TempDir servers;
  test::PymodbusServer peer(servers, "{\"units\": {\"1\": {\"holding\": 125}}}");
  ASSERT_NE(0, peer.port());
  UsePlc(peer.port(), 1);
  AddStations(1);
  const sim::SimProcess::Station& s = process.stations()[0];
  const std::string port = std::to_string(peer.port());
  std::string published;
  ASSERT_TRUE(RunUntil(
      [&] {
        if (s.data_counter < 2) return false;
        std::vector<uint16_t> expected = Registers(world.ServerValue(s.names.data_to_plc));
        std::string list;
        for (uint16_t v : expected) list += (list.empty() ? "" : ", ") + std::to_string(v);
        published = "[" + list + "]\n";
        return test::RunPeer({"read", port, "1", "0", "1"}) == "[3]\n" &&
               test::RunPeer({"read", port, "1", "5", "50"}) == published;
      },
      15000, 250))
      << "the PLC holds " << test::RunPeer({"read", port, "1", "5", "50"}) << " for " << published;

  std::string array = "[7";
  std::vector<int16_t> sent = {7};
  for (int i = 1; i < 50; ++i) {
    array += ", " + std::to_string(1000 + i);
    sent.push_back(static_cast<int16_t>(1000 + i));
  }
  test::RunPeer({"write", port, "1", "55", array + "]"});  // datavs first, then its counter
  test::RunPeer({"write", port, "1", "2", "[7]"});
  EXPECT_TRUE(RunUntil(
      [&] { return world.ServerValue(s.names.data_from_plc) == Value::Int16Array(sent); }, 5000))
      << world.ServerValue(s.names.data_from_plc).Describe();
  EXPECT_TRUE(reports.empty()) << reports[0].description;
}

TEST_F(ModbusStampTest, EachPlcRecordReachesTheStationOnceWhileThePlcWritesBetweenTheReads) {
  // Given a PLC that writes a new Data record every 600 ms, and another one right
  // before the next read of its array (between the control's read of the counter and
  // of the array: the array at once, its counter before the next request), every array
  // the station gets should be a record not delivered before, whole, and the last
  // record should arrive; the control should store the last record's counter.
  constexpr int kRecords = 10;
  constexpr int kCounter = 2, kArray = 55;  // M1:1's datavsauf and datavs
  using Clock = std::chrono::steady_clock;
  int k = 0;
  bool counter_due = false;  // the counter of record k, still to write
  bool between_due = false;  // a record right before the next read of the array
  Clock::time_point next{};
  auto write_array = [&](std::vector<uint16_t>& regs) {
    for (int i = 0; i < 50; ++i) {
      regs[static_cast<size_t>(kArray + i)] = static_cast<uint16_t>(k * 100 + i);
    }
    regs[kArray] = static_cast<uint16_t>(k);
  };
  test::RawServer plc(nullptr,
                      [&](int, const std::vector<uint8_t>& frame, std::vector<uint16_t>& regs) {
                        if (counter_due)
                          regs[kCounter] = static_cast<uint16_t>(k), counter_due = false;
                        if (k >= kRecords) return;
                        if (between_due && test::RawServer::Reads(frame, kArray)) {
                          ++k;
                          write_array(regs);
                          counter_due = true;
                          between_due = false;
                        } else if (Clock::now() >= next) {
                          ++k;
                          write_array(regs);
                          regs[kCounter] = static_cast<uint16_t>(k);
                          between_due = true;
                          next = Clock::now() + std::chrono::milliseconds(600);
                        }
                      });
  plc.Set(0, std::vector<uint16_t>(125, 0));
  UsePlc(plc.port(), 1);
  AddStations(1);
  const sim::SimProcess::Station& s = process.stations()[0];
  std::vector<Value> delivered;
  world.on_server_write = [&](const std::string& name, const Value& value) {
    if (name == s.names.data_from_plc) delivered.push_back(value);
  };
  bool arrived = RunUntil(
      [&] { return !delivered.empty() && delivered.back().NumberAt(0) == kRecords; }, 15000);
  EXPECT_TRUE(arrived) << delivered.size() << " delivered";
  std::vector<std::string> faults;
  double before = 0;
  for (const Value& a : delivered) {
    const double n = a.NumberAt(0);
    if (n == 0) continue;  // the PLC's array before its first record
    if (n <= before) {
      faults.push_back("record " + std::to_string(static_cast<int>(n)) + " after record " +
                       std::to_string(static_cast<int>(before)));
    }
    if (a.NumberAt(1) != n * 100 + 1 || a.NumberAt(49) != n * 100 + 49) {
      faults.push_back("a mixed record: " + a.Describe());
    }
    before = n;
  }
  EXPECT_EQ(std::vector<std::string>{}, faults) << delivered.size() << " delivered";

  EXPECT_EQ(kRecords, stations[0]->stamp->InterfaceState.LastFromPlcCounter(1));
  EXPECT_EQ(std::vector<std::string>{}, OtherReports());
}

TEST_F(ModbusStampTest, TheExchangeComesBackByItselfAfterThePlcRestarted) {
  // Given a run in order, a PLC killed mid-run should give run-time errors naming the
  // PLC; once it runs again on its port, the status should be 3 again without help.
  test::TempDir servers;
  PlcSim plc(servers, {"--station", "M1:1"});
  ASSERT_NE(0, plc.port());
  UsePlc(plc.port(), 1);
  AddStations(1);
  auto status = [&] {
    RawClient raw(plc.port());
    return raw.Read(0, 1)[0];
  };
  ASSERT_TRUE(RunUntil([&] { return status() == 3; }, 5000));
  plc.Kill();
  RunUntil([] { return false; }, 1500);
  bool unreachable = false;
  for (const test::Report& r : reports) {
    unreachable = unreachable || r.description.find("PLC not reachable: 127.0.0.1:") == 0;
  }
  EXPECT_TRUE(unreachable) << (reports.empty() ? "no report" : reports[0].description);
  plc.Start();
  Clock::time_point back = Clock::now();
  EXPECT_TRUE(RunUntil([&] { return status() == 3; }, 5000));
  EXPECT_LT(MsSince(back), kHoldOffMs + 1500);
  EXPECT_EQ(std::vector<std::string>{}, OtherReports());
}

TEST_F(ModbusStampTest, TwoHundredStationsAgainstADeadPlcKeepTheirSecond) {
  // Given 200 stations and a PLC that takes connections but never answers, every
  // round of all their ticks should end within its second: the process pays one
  // time-out per second, not one per station.
  test::TempDir servers;
  PlcSim plc(servers, {});
  ASSERT_NE(0, plc.port());
  plc.Pause();
  UsePlc(plc.port(), 200);
  Clock::time_point start = Clock::now();
  AddStations(200);  // each Init runs a first tick
  double init_ms = MsSince(start);
  EXPECT_LT(init_ms, 1000 + 500) << "the first ticks";
  for (int round = 1; round <= 3; ++round) {
    std::this_thread::sleep_until(start + std::chrono::seconds(round));
    Clock::time_point begun = Clock::now();
    Round(1.0);
    EXPECT_LT(MsSince(begun), 1000) << "round " << round;
  }
  EXPECT_LE(link->stats().attempts, 4);
  EXPECT_LE(link->stats().requests, link->stats().attempts);
  EXPECT_GT(reports.size(), 200u);
  plc.Resume();
}

TEST_F(ModbusStampTest, TwoHundredStationsInOrderReadTheirScalarsInEightRequestsASecond) {
  // Given 200 stations in order and no data moving, a round of all their ticks once
  // the image has aged should read the 1000 scalars in 8 block requests (125
  // registers each) and answer every other read from the image: what lets a PLC that
  // answers in 5 ms serve the line.
  test::TempDir servers;
  std::vector<std::string> args = {"--send-every", "3600"};
  for (int i = 1; i <= 200; ++i) {
    args.push_back("--station");
    args.push_back("M1:" + std::to_string(i));
  }
  PlcSim plc(servers, args);
  ASSERT_NE(0, plc.port());
  UsePlc(plc.port(), 200);
  process.station_period = 3600;
  AddStations(200);
  auto all_in_order = [&] {
    for (auto& s : stations) {
      if (s->stamp->CurrentValues.StatusCode != 3) return false;
    }
    return true;
  };
  ASSERT_TRUE(RunUntil(all_in_order, 20000, 250));
  RawClient raw(plc.port());
  for (int block = 0; block < 8; ++block) {
    std::vector<uint16_t> scalars = raw.Read(block * 125, 125);
    for (int i = 0; i < 125; i += 5)
      EXPECT_EQ(3, scalars[static_cast<size_t>(i)]) << block * 125 + i;
  }
  for (int round = 0; round < 2; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    ModbusLink::Stats before = link->stats();
    Round(1.0);
    EXPECT_EQ(8, link->stats().requests - before.requests) << "round " << round;
    EXPECT_GE(link->stats().image_reads - before.image_reads, 3 * 200 - 8) << "round " << round;
  }
  EXPECT_TRUE(reports.empty()) << reports[0].description;
}

TEST_F(ModbusStampTest, TwoHundredStationsExchangeWithTheImagesBlocksInFlightTogether) {
  // Given 200 stations and varkelon-plc-sim serving eight requests at once, with
  // MaxInFlight 8 every station should come in order and exchange records both ways
  // without a run-time error, and a round once the image has aged should answer all but
  // the block reads' scalars from the image.
  test::TempDir servers;
  std::vector<std::string> args = {"--send-every", "1", "--in-flight", "8"};
  for (int i = 1; i <= 200; ++i) {
    args.push_back("--station");
    args.push_back("M1:" + std::to_string(i));
  }
  PlcSim plc(servers, args);
  ASSERT_NE(0, plc.port());
  UsePlc(plc.port(), 200, 200, 8);
  AddStations(200);
  RawClient raw(plc.port());
  // In order, two PLC records taken in, and the station's last record acknowledged by the
  // PLC program (its counter in `..datazsauf`).
  auto exchanged = [&] {
    std::vector<uint16_t> scalars;
    for (int block = 0; block < 8; ++block) {
      std::vector<uint16_t> part = raw.Read(block * 125, 125);
      scalars.insert(scalars.end(), part.begin(), part.end());
    }
    for (size_t i = 0; i < stations.size(); ++i) {
      const sim::SimProcess::Station& s = process.stations()[i];
      if (stations[i]->stamp->CurrentValues.StatusCode != 3 || s.received_data < 2 ||
          s.data_counter < 2 || scalars[i * 5 + 1] != static_cast<uint16_t>(s.data_counter)) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(RunUntil(exchanged, 30000, 250));
  // A round once the image has aged: the block reads together, every other read from
  // the image.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ModbusLink::Stats before = link->stats();
  Round(1.0);
  EXPECT_GE(link->stats().image_reads - before.image_reads, 3 * 200 - 8);
  EXPECT_EQ(std::vector<std::string>{}, OtherReports());
  EXPECT_TRUE(reports.empty()) << reports[0].description;
}

TEST_F(ModbusStampTest, TicksOfStationsInOrderOnModbusAllocateNothing) {
  // Given 20 stations in order against varkelon-plc-sim and nothing moving, a round of
  // their ticks should allocate nothing, both when the image answers and when it has
  // aged and its blocks are read again (one at a time, and in flight together).
  for (int in_flight : {1, 4}) {
    SCOPED_TRACE(in_flight);
    test::TempDir servers;
    std::vector<std::string> args = {"--send-every", "3600", "--in-flight", "4"};
    for (int i = 1; i <= 20; ++i) {
      args.push_back("--station");
      args.push_back("M1:" + std::to_string(i));
    }
    PlcSim plc(servers, args);
    ASSERT_NE(0, plc.port());
    UsePlc(plc.port(), 20, 200, in_flight);
    process.station_period = 3600;
    std::vector<std::unique_ptr<test::QuietSurface>> surfaces;
    std::vector<std::unique_ptr<Stamp>> stamps;
    for (int i = 1; i <= 20; ++i) {
      int16_t number = static_cast<int16_t>(i), machine = 1;
      std::string designation = "M1";
      if (in_flight == 1) process.AddStation(designation, number);
      surfaces.push_back(std::make_unique<test::QuietSurface>(queue));
      stamps.push_back(std::make_unique<Stamp>(*surfaces.back()));
      stamps.back()->Init(number, machine, designation);
    }
    auto round = [&] {
      queue.RunAll();
      for (auto& s : stamps) s->Timer_Timer();
    };
    for (int i = 0; i < 20 && stamps.back()->CurrentValues.StatusCode != 3; ++i) {
      round();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(3, stamps.back()->CurrentValues.StatusCode);
    round();
    EXPECT_EQ(0, test::AllocationsOf(round)) << "from the image";
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const int64_t requests = link->stats().requests;
    EXPECT_EQ(0, test::AllocationsOf(round)) << "the image read again";
    EXPECT_GT(link->stats().requests, requests);
    for (auto& s : stamps) {
      bool terminate = true;
      s->Terminate(terminate);
    }
    EXPECT_TRUE(reports.empty()) << reports[0].description;
  }
}

}  // namespace
}  // namespace vk::modbus
