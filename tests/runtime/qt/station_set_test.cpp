// A program's Stamps in a StationSet, on the simulation: placed, started, watched for
// the alarm list and ended with status 0 in the PLC.

#include "runtime/qt/station_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/qt/qt_test_app.h"
#include "platform/station_names.h"
#include "program/qt/program_run.h"
#include "qt_app.h"
#include "runtime/qt/exchange_runtime.h"
#include "test.h"

namespace vk::runtime {
namespace {

class StationSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module.folder = dir.path.string();
    previous_ = Env().module;
    Env().module = &module;
    test::WriteFile(dir.File("DI_Varkelon.ini"), "[General]\nLogfilePath=" + dir.path.string());
    runtime = std::make_unique<ExchangeRuntime>();
    std::string error;
    ASSERT_TRUE(runtime->languages().LoadFolder(qttest::ShippedLanguageFolder(), error)) << error;
    ASSERT_TRUE(runtime->languages().SetCurrent("en"));
  }
  void TearDown() override {
    runtime.reset();
    Env().module = previous_;
  }
  Value PlcStatus(int16_t number) {
    return runtime->world().PlcValue(StationNames::For("M1", number).status);
  }
  bool TickUntil(StationSet& set, size_t i, int16_t code) {
    for (int t = 0; t < 25 && set[i].stamp->CurrentValues.StatusCode != code; ++t) {
      set[i].stamp->Timer_Timer();
    }
    return set[i].stamp->CurrentValues.StatusCode == code;
  }

  test::ScopedCoreApplication app_;
  test::TempDir dir;
  test::FakeModule module;
  std::unique_ptr<ExchangeRuntime> runtime;

 private:
  ModuleInfo* previous_ = nullptr;
};

TEST_F(StationSetTest, PlacesStartsWatchesAndEndsTheStampsWithStatusZero) {
  // Given two headless stations in a set, InitAll should start each in order (told
  // after each), their surfaces' changes should reach the program with the part and
  // keep each station's alarm (a station error raises it); at the end the PLC should
  // read status 0 from each, and the runtime watch none of them.
  StationSet set(*runtime);
  set.AddHeadless({"M1", 1, 1});
  set.AddHeadless({"M1", 2, 1});
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[1].label, "M1:2");
  EXPECT_EQ(set[1].name, "M1_StampInspection_2");
  EXPECT_EQ(runtime->watches().size(), 2u);
  std::vector<std::string> inits;
  std::vector<HeadlessSurface::Part> parts;
  size_t changes = 0;
  set.on_init = [&](StationSet::Station& s) { inits.push_back(s.label); };
  set.on_part = [&](StationSet::Station& s, HeadlessSurface::Part part) {
    if (s.index == 0) parts.push_back(part);
  };
  set.on_change = [&](StationSet::Station&) { ++changes; };
  set.InitAll();
  EXPECT_EQ(inits, (std::vector<std::string>{"M1:1", "M1:2"}));
  EXPECT_NE(std::find(parts.begin(), parts.end(), HeadlessSurface::Part::Heading), parts.end());
  EXPECT_GE(changes, parts.size());
  ASSERT_TRUE(TickUntil(set, 0, 3));
  ASSERT_TRUE(TickUntil(set, 1, 3));
  EXPECT_TRUE(set.AllInOrder());
  EXPECT_EQ(PlcStatus(2), Value::Int16(3));

  runtime->world().SetStationStatus("M1_StampInspection_2", Value::Int16(3));
  ASSERT_TRUE(TickUntil(set, 1, 53));
  EXPECT_FALSE(set.AllInOrder());
  EXPECT_TRUE(set[1].alarm->alarmed());
  ASSERT_NE(runtime->alarms().FindActive(AlarmKind::Station, "M1:2", StationAlarm::kCause),
            nullptr);

  set.TerminateAll();
  for (int16_t n : {1, 2}) {
    EXPECT_EQ(PlcStatus(n), Value::Int16(0)) << n;
    EXPECT_TRUE(set[static_cast<size_t>(n - 1)].stamp->InterfaceState.Terminating) << n;
  }
  set.Clear();
  EXPECT_TRUE(set.empty());
  EXPECT_TRUE(runtime->watches().empty());
}

TEST_F(StationSetTest, AStopBeforeTheNextStationEndsTheStartAndTheRunEndsEveryStamp) {
  // Given a stop that comes while the first station starts, InitAll should start no
  // other; a set handed to a ProgramRun should be terminated by its Stop, and one
  // that goes without an end of its own should still leave status 0 in the PLC.
  {
    StationSet set(*runtime);
    for (int16_t n = 1; n <= 3; ++n) set.AddHeadless({"M1", n, 1});
    bool stop = false;
    set.on_init = [&](StationSet::Station&) { stop = true; };
    set.InitAll([&] { return stop; });
    EXPECT_TRUE(set[0].stamp->CurrentValues.InitDone);
    EXPECT_FALSE(set[1].stamp->CurrentValues.InitDone);
    EXPECT_FALSE(set[2].stamp->CurrentValues.InitDone);

    program::ProgramRun run;
    set.EndWith(run);
    run.Stop();
    for (size_t i = 0; i < set.size(); ++i) {
      EXPECT_TRUE(set[i].stamp->InterfaceState.Terminating) << i;
    }
  }
  {
    StationSet set(*runtime);
    set.AddHeadless({"M1", 4, 1});
    set.InitAll();
    ASSERT_TRUE(TickUntil(set, 0, 3));
    EXPECT_EQ(PlcStatus(4), Value::Int16(3));
  }
  EXPECT_EQ(PlcStatus(4), Value::Int16(0)) << "the set's end terminates what runs";
}

TEST_F(StationSetTest, AStationOnASurfaceOfTheProgramsOwnFollowsItsChanges) {
  // Given a surface of the program's own, the station placed on it should be watched
  // once the program hands its changes to Changed; adding the same station's process
  // twice to the runtime makes no second simulated station.
  SharedLanguageSelector language(runtime->languages());
  HeadlessSurface surface(language);
  StationSet set(*runtime);
  runtime->AddStation({"M1", 5, 1});  // before the set, as a program may do
  StationSet::Station& s = set.Add({"M1", 5, 1}, surface);
  size_t changes = 0;
  set.on_change = [&](StationSet::Station&) { ++changes; };
  surface.on_change = [&set, &s](HeadlessSurface::Part) { set.Changed(s.index); };
  set.InitAll();
  ASSERT_TRUE(TickUntil(set, 0, 3));
  EXPECT_GT(changes, 0u);
  runtime->world().SetStationStatus("M1_StampInspection_5", Value::Int16(4));
  ASSERT_TRUE(TickUntil(set, 0, 54));
  EXPECT_TRUE(s.alarm->alarmed());
  EXPECT_EQ(runtime->process().stations().size(), 1u) << "one simulated station";
  set.Clear();
  surface.on_change = nullptr;
}

}  // namespace
}  // namespace vk::runtime
