// Two Stamps on the panel's widgets (their cycle timers, the event pump) whose ticks fall
// due together, and a connection attempt whose pumps deliver the other station's timer.

#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/stamp.h"
#include "platform/language/languages.h"
#include "platform/qt/widgets/stamp_widget.h"
#include "platform/sim/sim_process.h"
#include "qt_test_app.h"
#include "test.h"

namespace vk {
namespace {

class TickTurnsWidgetTest : public test::CoreTest {
 protected:
  static void SetUpTestSuite() { qttest::TestApp(); }

  struct Station {
    std::unique_ptr<StampWidget> widget;
    std::unique_ptr<Stamp> stamp;
    std::string name;
  };

  void SetUp() override {
    CoreTest::SetUp();
    test::WriteFile(dir.File("DI_Varkelon.ini"),
                    "[General]\nLogfilePath=" + dir.path.string() + "\nLogfileLevel=0\n");
    std::string error;
    ASSERT_TRUE(languages.LoadFolder(qttest::ShippedLanguageFolder(), error)) << error;
    for (int16_t n : {1, 2}) {
      const StationNames v = StationNames::For("M1", n);
      server.vars[v.data_to_plc] = server.vars[v.data_from_plc] =
          Value::Int16Zeros(sim::kDataLength);
      server.vars[v.hand_to_plc] = server.vars[v.hand_from_plc] =
          Value::Int16Zeros(sim::kHandLength);
      test::FakePlc& p = Plc();
      p.vars[v.data_zs] = p.vars[v.data_vs] = Value::Int16Zeros(sim::kDataLength);
      p.vars[v.hand_zs] = p.vars[v.hand_vs] = Value::Int16Zeros(sim::kHandLength);
      for (const std::string* counter :
           {&v.data_zsauf, &v.hand_zsauf, &v.data_vsauf, &v.hand_vsauf, &v.status}) {
        p.vars[*counter] = Value::Int16(0);
      }
      Station s;
      s.name = v.station;
      s.widget = std::make_unique<StampWidget>(languages);
      s.stamp = std::make_unique<Stamp>(*s.widget);
      stations.push_back(std::move(s));
    }
  }

  void TearDown() override {
    server.during_call = nullptr;
    for (Station& s : stations) {
      bool t = true;
      s.stamp->Terminate(t);
      s.stamp.reset();  // the surface outlives the control
    }
    stations.clear();
    CoreTest::TearDown();
  }

  Languages languages;  // outlives the widgets
  std::vector<Station> stations;
};

// Given a first station whose connection attempt takes longer than a second, the second
// station's timer falls due inside the attempt's pumps: its tick should wait for the
// first tick's end, never run inside it, and both should then tick once a second.
TEST_F(TickTurnsWidgetTest, ATimerDueInsideTheAttemptWaitsForIt) {
  using Clock = std::chrono::steady_clock;
  Stamp& first = *stations[0].stamp;
  Stamp& second = *stations[1].stamp;
  bool slowed = false;
  Clock::time_point first_attempt_end, second_attempt_start;
  std::vector<int> second_ticks_during_attempt;
  std::vector<std::string> data_ticks;
  server.during_call = [&] {
    const std::string& call = server.calls.back();
    if (first.connecting() && !second.connecting()) {
      second_ticks_during_attempt.push_back(second.InterfaceState.StepTicks);
      if (call == "CreateRuntime" && !slowed) {
        slowed = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      }
      first_attempt_end = Clock::now();
    }
    if (second.connecting() && second_attempt_start == Clock::time_point()) {
      second_attempt_start = Clock::now();
    }
    if (call.rfind("ErrorStatus ", 0) == 0)
      data_ticks.push_back(call.substr(12, call.rfind(' ') - 12));
  };
  int16_t machine = 0;
  std::string designation = "M1";
  for (int16_t n : {1, 2}) {
    int16_t number = n;
    stations[static_cast<size_t>(n - 1)].stamp->Init(number, machine, designation);
  }
  QEventLoop loop;
  QTimer::singleShot(6000, &loop, &QEventLoop::quit);
  loop.exec();

  EXPECT_TRUE(slowed);
  // The second station's timer fell due inside the first's attempt: its attempt came
  // after the first's, at once.
  EXPECT_GT(second_attempt_start, first_attempt_end);
  EXPECT_LT(second_attempt_start - first_attempt_end, std::chrono::milliseconds(300));
  ASSERT_FALSE(second_ticks_during_attempt.empty());
  for (int ticks : second_ticks_during_attempt) EXPECT_EQ(second_ticks_during_attempt[0], ticks);
  EXPECT_TRUE(first.InterfaceState.Connected);
  EXPECT_TRUE(second.InterfaceState.Connected);
  for (const Station& s : stations) {
    const auto n = std::count(data_ticks.begin(), data_ticks.end(), s.name);
    EXPECT_GE(n, 2) << s.name;
    EXPECT_LE(n, 4) << s.name;
  }
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace vk
