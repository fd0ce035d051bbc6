// What a tick costs in the steady state: stations in order on the simulation, with
// nothing new from the station or the PLC, allocate nothing, however many there are.
// Counted by this test program's own operator new (allocation_count.h).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "control/stamp.h"
#include "fakes.h"
#include "platform/environment.h"
#include "platform/sim/recording_queue.h"
#include "platform/sim/sim_process.h"
#include "platform/sim/sim_world.h"
#include "test.h"

namespace vk::test {
namespace {

class SteadyTickTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    Env().server = &world;
    Env().plc_factory = world.PlcFactory();
    ReleasePlcForThisThread();
    WriteFile(module.SettingsFile(), "[General]\nLogfilePath=" + dir.path.string() + "\n");
  }
  void TearDown() override {
    stations.clear();
    CoreTest::TearDown();
  }

  struct Station {
    QuietSurface surface;
    std::unique_ptr<Stamp> stamp;
  };

  void AddStations(int count) {
    for (int i = 1; i <= count; ++i) {
      int16_t number = static_cast<int16_t>(i), machine = 1;
      std::string designation = "M1";
      process.AddStation(designation, number);
      auto s = std::make_unique<Station>();
      s->surface.pump.queue = &queue;
      s->stamp = std::make_unique<Stamp>(s->surface);
      s->stamp->Init(number, machine, designation);
      stations.push_back(std::move(s));
    }
  }

  void TickAll() {
    for (auto& s : stations) s->stamp->Timer_Timer();
    queue.RunAll();
  }

  sim::RecordingQueue queue;
  sim::SimWorld world{queue};
  sim::SimProcess process{world};
  std::vector<std::unique_ptr<Station>> stations;
};

TEST_F(SteadyTickTest, TicksOfStationsInOrderAllocateNothing) {
  // Given 20 stations in order that have exchanged their first records, a round of
  // ticks in which nothing new comes from either side should allocate nothing; a record
  // from the PLC for each is carried once (what that costs is the array's), and the
  // round after it allocates nothing again.
  AddStations(20);
  for (int i = 0; i < 5; ++i) TickAll();
  for (auto& s : stations) ASSERT_EQ(1, s->stamp->InterfaceState.State);
  EXPECT_EQ(0, AllocationsOf([&] {
              for (int i = 0; i < 3; ++i) TickAll();
            }));
  process.stations_run = false;
  process.plc_period = 0;
  process.Advance(1);  // the PLC sends a record to every station
  TickAll();
  for (const auto& s : process.stations()) ASSERT_EQ(1, s.plc_data_counter);
  EXPECT_EQ(0, AllocationsOf([&] { TickAll(); }));
}

TEST_F(SteadyTickTest, TicksOfAStationThatShowsAnErrorLineAllocateNothing) {
  // Given a station back in order after an error status, whose error line stays shown,
  // its ticks should compose the line's text once and then allocate nothing.
  AddStations(2);
  for (int i = 0; i < 5; ++i) TickAll();
  const std::string station = stations[0]->stamp->InterfaceState.StationName;
  world.SetStationStatus(station, Value::Int16(2));
  TickAll();
  ASSERT_EQ(4, stations[0]->stamp->InterfaceState.State);
  world.SetStationStatus(station, Value::Int16(1));
  for (int i = 0; i < 15 && stations[0]->stamp->InterfaceState.State != 1; ++i) TickAll();
  ASSERT_EQ(1, stations[0]->stamp->InterfaceState.State);
  ASSERT_NE(0, stations[0]->stamp->InterfaceState.ErrorLineNumber);
  TickAll();
  EXPECT_EQ(stations[0]->stamp->InterfaceState.ErrorLineDisplay, stations[0]->surface.error.text);
  EXPECT_EQ(0, AllocationsOf([&] {
              for (int i = 0; i < 3; ++i) TickAll();
            }));
}

}  // namespace
}  // namespace vk::test
