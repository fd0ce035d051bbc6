#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "../control/stamp_fixture.h"

namespace vk::test {

namespace {

/// Stations on one thread whose timers fall due inside each other's pumps, as the
/// event loop delivers them. The fixture's own Stamp is station 3; more stations are
/// added with AddStation.
class TickTurnsTest : public StampTest {
 protected:
  struct Station {
    FakeSurface surface;
    std::unique_ptr<Stamp> stamp;
  };

  void SetUp() override {
    StampTest::SetUp();
    WriteSettings();
    InitStation(3);
  }
  void TearDown() override {
    server.during_call = nullptr;  // it may capture the test's locals
    surface.pump.on_pump = nullptr;
    others.clear();
    StampTest::TearDown();
  }

  Station& AddStation(int16_t number) {
    auto s = std::make_unique<Station>();
    s->stamp = std::make_unique<Stamp>(s->surface);
    PrepareVariables(number, "M1");
    int16_t machine = 1;
    std::string designation = "M1";
    s->stamp->Init(number, machine, designation);
    others.push_back(std::move(s));
    return *others.back();
  }

  /// The tick the timer of `s` delivers, as the event loop would: only while enabled.
  static void TimerFires(Station& s) {
    if (s.surface.timer.enabled) s.surface.timer.Tick();
  }

  /// Status codes written for `s`, in order.
  std::vector<int> StatusWritesOf(Station& s) {
    std::vector<int> codes;
    for (auto& [name, value] : Plc().writes) {
      if (name == s.stamp->InterfaceState.StatusVariable) codes.push_back(value.ToInt16());
    }
    return codes;
  }

  std::vector<std::unique_ptr<Station>> others;
};

// Given a second station whose timer falls due (twice) inside the first one's display
// pump, its tick should wait for the first tick's end and then run once, with its own
// timer off during it and on again after it.
TEST_F(TickTurnsTest, TicksDueTogetherRunOneAfterTheOther) {
  Station& b = AddStation(4);
  const int ticks_before = b.stamp->InterfaceState.StepTicks;
  const size_t enables_before = b.surface.timer.enables.size();
  bool inside_first = false;
  int b_ticks_inside = -1;
  surface.pump.on_pump = [&] {
    if (inside_first) return;
    inside_first = true;
    TimerFires(b);
    TimerFires(b);
    b_ticks_inside = b.stamp->InterfaceState.StepTicks;
    EXPECT_TRUE(b.stamp->tick_waiting());
  };
  bool first_done_when_b_ran = false;
  b.surface.pump.on_pump = [&] { first_done_when_b_ran = surface.timer.enabled; };
  Tick();
  EXPECT_EQ(ticks_before, b_ticks_inside);
  EXPECT_EQ(ticks_before + 1, b.stamp->InterfaceState.StepTicks);
  EXPECT_TRUE(first_done_when_b_ran);
  EXPECT_FALSE(b.stamp->tick_waiting());
  EXPECT_EQ((std::vector<bool>{false, true}),
            std::vector<bool>(b.surface.timer.enables.begin() + static_cast<long>(enables_before),
                              b.surface.timer.enables.end()));
  EXPECT_TRUE(reports.empty());
}

// Given a second station's timer due during the first one's connection attempt, its
// tick should wait for the attempt's tick to end, while a click inside the attempt still
// runs at once.
TEST_F(TickTurnsTest, APumpInsideTheAttemptStartsNoOtherTick) {
  Station& b = AddStation(4);
  Tick();  // both count down; the next tick of station 3 makes its attempt
  TimerFires(b);
  const int b_ticks = b.stamp->InterfaceState.StepTicks;
  const int16_t b_level = b.stamp->InterfaceState.LogfileLevel;
  bool fired = false;
  int b_ticks_inside = -1;
  int16_t b_level_inside = -1;
  server.during_call = [&] {
    if (fired || server.calls.back() != "CreateRuntime") return;
    fired = true;
    // The attempt's pump follows this call: the timer and a click are waiting then.
    surface.pump.queue.push_back([&] {
      TimerFires(b);
      b.surface.level.Click();
      b_ticks_inside = b.stamp->InterfaceState.StepTicks;
      b_level_inside = b.stamp->InterfaceState.LogfileLevel;
      EXPECT_TRUE(stamp->connecting());
    });
  };
  Tick();
  ASSERT_TRUE(fired);
  EXPECT_EQ(b_ticks, b_ticks_inside);
  EXPECT_EQ(b_level + 1, b_level_inside);
  EXPECT_TRUE(stamp->InterfaceState.Connected);
  // The waiting tick was station 4's third: its own start and attempt.
  EXPECT_EQ(30, b.stamp->InterfaceState.Step);
  EXPECT_TRUE(b.stamp->InterfaceState.Connected);
  EXPECT_TRUE(b.surface.timer.enabled);
}

// Given a station shut down or destroyed while its tick waits, the tick should be
// dropped: no status over the shutdown's 0, the timer stays off, nothing runs on a
// destroyed control.
TEST_F(TickTurnsTest, AControlThatShutsDownWhileWaitingDropsItsTick) {
  for (bool destroy : {false, true}) {
    Station& b = AddStation(static_cast<int16_t>(destroy ? 5 : 4));
    const int ticks = b.stamp->InterfaceState.StepTicks;
    bool done = false;
    surface.pump.on_pump = [&] {
      if (std::exchange(done, true)) return;
      TimerFires(b);
      ASSERT_TRUE(b.stamp->tick_waiting());
      if (destroy) {
        b.stamp.reset();
      } else {
        bool t = true;
        b.stamp->Terminate(t);
      }
    };
    Tick();
    if (destroy) continue;  // the sanitizers check that nothing touched it
    EXPECT_FALSE(b.stamp->tick_waiting());
    EXPECT_EQ(ticks, b.stamp->InterfaceState.StepTicks);
    EXPECT_EQ(0, StatusWritesOf(b).back());
    EXPECT_FALSE(b.surface.timer.enabled);
  }
  EXPECT_TRUE(surface.timer.enabled);
}

// Given a Reset clicked on a second station inside the first one's tick, the Reset should
// run at once and its tick after the first tick's end.
TEST_F(TickTurnsTest, AResetInsideAnotherTickTicksAfterIt) {
  Station& b = AddStation(4);
  Tick();
  TimerFires(b);
  Tick();
  TimerFires(b);  // both connected, in step 30, Reset enabled
  ASSERT_TRUE(b.surface.reset.enabled);
  int b_step_inside = 0;
  bool b_waiting_inside = false;
  bool done = false;
  surface.pump.on_pump = [&] {
    if (std::exchange(done, true)) return;
    b.surface.reset.Click();
    b_step_inside = b.stamp->InterfaceState.Step;
    b_waiting_inside = b.stamp->tick_waiting();
  };
  Tick();
  EXPECT_EQ(10, b_step_inside);
  EXPECT_TRUE(b_waiting_inside);
  EXPECT_EQ(1, b.stamp->InterfaceState.StepTicks);
  EXPECT_EQ(std::string(kSystem11) + " : 00:01", b.stamp->InterfaceState.CommLineInput);
  EXPECT_TRUE(b.surface.timer.enabled);
}

// Given a whole round of stations each due inside the tick before it, the ticks should
// run one at a time, each once, in the order they fell due.
TEST_F(TickTurnsTest, AWholeRoundStaysOneTickDeep) {
  constexpr int kStations = 60;
  for (int i = 0; i < kStations; ++i) AddStation(static_cast<int16_t>(10 + i));
  int depth = 0, deepest = 0;
  std::vector<int> order;
  std::vector<char> pumped(kStations, 0);
  auto chain = [&](FakeSurface& s, int index) {
    s.pump.on_pump = [&, index] {
      if (std::exchange(pumped[static_cast<size_t>(index)], 1)) return;  // once per station
      order.push_back(index);
      deepest = std::max(deepest, ++depth);
      if (index + 1 < kStations) TimerFires(*others[static_cast<size_t>(index + 1)]);
      --depth;
    };
  };
  bool started = false;
  surface.pump.on_pump = [&] {
    if (!std::exchange(started, true)) TimerFires(*others[0]);
  };
  for (int i = 0; i < kStations; ++i) chain(others[static_cast<size_t>(i)]->surface, i);
  Tick();
  EXPECT_EQ(1, deepest);
  ASSERT_EQ(static_cast<size_t>(kStations), order.size());
  for (int i = 0; i < kStations; ++i) EXPECT_EQ(i, order[static_cast<size_t>(i)]);
  for (auto& s : others) EXPECT_EQ(2, s->stamp->InterfaceState.StepTicks);
}

}  // namespace
}  // namespace vk::test
