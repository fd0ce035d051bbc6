#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/stamp.h"
#include "platform/qt/core/headless_surface.h"
#include "qt_app.h"
#include "test.h"

namespace vk {
namespace {

using Clock = std::chrono::steady_clock;

/// Stations on the Qt timer and pump a host uses (HeadlessSurface: QtCycleTimer,
/// processEvents), on the fake server and PLC. Every change a station shows is
/// checked against the others: a station changes only inside its own tick (or its
/// Init), and no other station may then be inside its tick, which is while its timer
/// is off. Each data tick of a station is one status request to the server.
class QtTickTurnsTest : public test::CoreTest {
 protected:
  struct Station {
    test::FakeLanguage language;
    std::unique_ptr<HeadlessSurface> surface;
    std::unique_ptr<Stamp> stamp;
    std::string name;
    bool started = false;
  };

  void SetUp() override {
    CoreTest::SetUp();
    test::WriteFile(dir.File("DI_Varkelon.ini"),
                    "[General]\nLogfilePath=" + dir.path.string() + "\nLogfileLevel=0\n");
    server.during_call = [this] { OnServerCall(); };
  }

  void TearDown() override {
    on_call = nullptr;  // it may capture the test's locals
    for (auto& s : stations) {
      bool t = true;
      if (s->stamp) s->stamp->Terminate(t);
    }
    stations.clear();
    server.during_call = nullptr;
    CoreTest::TearDown();
  }

  void AddStations(int count) {
    for (int i = 0; i < count; ++i) {
      auto s = std::make_unique<Station>();
      const int16_t number = static_cast<int16_t>(stations.size() + 1);
      s->name = "M1_StampInspection_" + std::to_string(number);
      PrepareVariables(number);
      s->surface = std::make_unique<HeadlessSurface>(s->language);
      Station* self = s.get();
      s->surface->on_change = [this, self](HeadlessSurface::Part) { OnChange(*self); };
      s->stamp = std::make_unique<Stamp>(*s->surface);
      stations.push_back(std::move(s));
    }
    for (auto& s : stations) {
      if (s->started) continue;
      int16_t number = static_cast<int16_t>(std::stoi(s->name.substr(s->name.rfind('_') + 1)));
      int16_t machine = 1;
      std::string designation = "M1";
      s->stamp->Init(number, machine, designation);
      s->started = true;
    }
  }

  void PrepareVariables(int16_t number) {
    const std::string n = std::to_string(number);
    const std::string station = "M1_StampInspection_" + n;
    const std::string plc = "Ch1.M1_T_bstampin<.mM1_bsi_";
    for (const char* channel : {"data", "hand"}) {
      int size = std::string(channel) == "data" ? 50 : 10;
      Plc().vars[plc + channel + "zs" + n + ">"] = Value::Int16Zeros(size);
      Plc().vars[plc + channel + "vs" + n + ">"] = Value::Int16Zeros(size);
      Plc().vars[plc + channel + "zsauf" + n + ">"] = Value::Int16(0);
      Plc().vars[plc + channel + "vsauf" + n + ">"] = Value::Int16(0);
    }
    for (const char* var : {"\\Data_ToPlc", "\\Data_FromPlc"}) {
      server.vars[station + var] = Value::Int16Zeros(50);
    }
    for (const char* var : {"\\Handshake_ToPlc", "\\Handshake_FromPlc"}) {
      server.vars[station + var] = Value::Int16Zeros(10);
    }
  }

  void RunEventsFor(int milliseconds) {
    base_ = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
  }

  void OnChange(const Station& changed) {
    char probe = 0;
    const uintptr_t here = reinterpret_cast<uintptr_t>(&probe);
    if (base_ > here) deepest_ = std::max(deepest_, base_ - here);
    for (const auto& s : stations) {
      if (s.get() == &changed || !s->started || s->stamp->InterfaceState.Terminating) continue;
      if (!s->surface->timer.Enabled()) {
        ++nested_;
        return;
      }
    }
  }

  void OnServerCall() {
    const std::string& call = server.calls.back();
    if (call.rfind("ErrorStatus ", 0) == 0) {
      const std::string station = call.substr(12, call.rfind(' ') - 12);
      data_ticks[station].push_back(Clock::now());
    }
    if (on_call) on_call(call);
  }

  /// The shortest and the longest gap between two data ticks of one station, in ms.
  static std::pair<double, double> Gaps(const std::vector<Clock::time_point>& ticks) {
    double shortest = 1e9, longest = 0;
    for (size_t i = 1; i < ticks.size(); ++i) {
      double gap = std::chrono::duration<double, std::milli>(ticks[i] - ticks[i - 1]).count();
      shortest = std::min(shortest, gap);
      longest = std::max(longest, gap);
    }
    return {shortest, longest};
  }

  test::ScopedCoreApplication app_;
  std::vector<std::unique_ptr<Station>> stations;
  std::map<std::string, std::vector<Clock::time_point>> data_ticks;
  std::function<void(const std::string&)> on_call;
  int nested_ = 0;
  uintptr_t base_ = 0, deepest_ = 0;
};

// Given two stations whose ticks fall due together and a connection attempt that takes
// longer than a second (its pumps deliver the other station's timer), the other tick
// should wait for the attempt's tick, then run; both should then tick once a second.
TEST_F(QtTickTurnsTest, TwoStationsAndASlowAttempt) {
  bool slowed = false;
  on_call = [&](const std::string& call) {
    if (call == "CreateRuntime" && !slowed) {
      slowed = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    }
  };
  AddStations(2);
  RunEventsFor(6500);
  EXPECT_TRUE(slowed);
  EXPECT_EQ(0, nested_);
  for (const auto& s : stations) {
    EXPECT_TRUE(s->stamp->InterfaceState.Connected) << s->name;
    const auto& ticks = data_ticks[s->name];
    ASSERT_GE(ticks.size(), 2u) << s->name;
    auto [shortest, longest] = Gaps(ticks);
    EXPECT_GE(shortest, 900) << s->name;
    EXPECT_LE(longest, 1900) << s->name;
  }
}

// Given a round of stations all due in the same moment, each tick's display pump
// delivers the others' timers: the ticks should still run one at a time, the stack stay
// shallow, and every station tick once a second.
TEST_F(QtTickTurnsTest, ARoundOfStationsRunsOneTickAtATime) {
  AddStations(400);
  RunEventsFor(5000);
  EXPECT_EQ(0, nested_);
  EXPECT_LT(deepest_, 64u * 1024) << "bytes of stack below the event loop";
  for (const auto& s : stations) {
    const auto& ticks = data_ticks[s->name];
    ASSERT_GE(ticks.size(), 2u) << s->name;
    auto [shortest, longest] = Gaps(ticks);
    EXPECT_GE(shortest, 900) << s->name;
    EXPECT_LE(longest, 1900) << s->name;
  }
}

}  // namespace
}  // namespace vk
