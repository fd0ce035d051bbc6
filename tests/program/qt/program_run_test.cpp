#include "program/qt/program_run.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "control/stamp.h"
#include "platform/qt/core/headless_surface.h"
#include "platform/sim/sim_process.h"
#include "qt_app.h"
#include "test.h"

namespace vk::program {
namespace {

/// Two started controls on headless surfaces, on the recording fakes.
class ProgramRunTest : public test::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    for (int16_t n : {1, 2}) {
      auto s = std::make_unique<Station>();
      s->surface = std::make_unique<HeadlessSurface>(s->language);
      s->stamp = std::make_unique<Stamp>(*s->surface);
      int16_t number = n, machine = 0;
      std::string designation = "M1";
      s->stamp->Init(number, machine, designation);
      stations.push_back(std::move(s));
    }
  }
  void TearDown() override {
    stations.clear();
    CoreTest::TearDown();
  }

  /// The values written to a station's status variable, in order.
  std::vector<Value> StatusWrites(int16_t number) {
    const std::string name = StationNames::For("M1", number).status;
    std::vector<Value> values;
    for (const auto& [written, value] : Plc().writes) {
      if (written == name) values.push_back(value);
    }
    return values;
  }
  /// Runs the event loop until the run ends it; false when a safety limit did.
  bool RunLoop() {
    bool limit_hit = false;
    QTimer::singleShot(10000, [&] {
      limit_hit = true;
      QCoreApplication::quit();
    });
    QCoreApplication::exec();
    return !limit_hit;
  }

  struct Station {
    test::FakeLanguage language;
    std::unique_ptr<HeadlessSurface> surface;
    std::unique_ptr<Stamp> stamp;
  };
  test::ScopedCoreApplication app;
  std::vector<std::unique_ptr<Station>> stations;
};

TEST_F(ProgramRunTest, ASignalTerminatesEveryControlAndEndsTheLoop) {
  // Given a run watching the stop signals, a SIGTERM should set Terminate on every
  // control (status 0 to the PLC, the cycle off) and then end the event loop.
  ASSERT_TRUE(InstallStopSignals());
  ProgramRun run;
  for (auto& s : stations) run.AddControl(*s->stamp);
  Plc().writes.clear();
  ASSERT_EQ(0, std::raise(SIGTERM));
  ASSERT_TRUE(RunLoop());
  EXPECT_TRUE(run.stopping());
  for (int16_t n : {1, 2}) {
    EXPECT_EQ(std::vector<Value>{Value::Int16(0)}, StatusWrites(n)) << n;
    EXPECT_TRUE(stations[n - 1]->stamp->InterfaceState.Terminating) << n;
    EXPECT_FALSE(stations[n - 1]->surface->timer.Enabled()) << n;
  }
}

TEST_F(ProgramRunTest, RunForRunsTheLastStepFirstAndStopsOnce) {
  // Given a stop after a time with a last step (the panel's screenshot), the step
  // should run while the controls still run, then every control should terminate
  // once, however often Stop is called after.
  ProgramRun run;
  for (auto& s : stations) run.AddControl(*s->stamp);
  Plc().writes.clear();
  int steps = 0;
  bool running_at_step = false;
  run.StopAfter(0.01, [&] {
    ++steps;
    running_at_step = !stations[0]->stamp->InterfaceState.Terminating &&
                      !stations[1]->stamp->InterfaceState.Terminating;
  });
  ASSERT_TRUE(RunLoop());
  run.Stop();
  EXPECT_EQ(1, steps);
  EXPECT_TRUE(running_at_step);
  for (int16_t n : {1, 2}) EXPECT_EQ(std::vector<Value>{Value::Int16(0)}, StatusWrites(n)) << n;
}

TEST_F(ProgramRunTest, AStopBeforeTheLoopStillEndsIt) {
  // Given a stop that comes before the event loop runs (a signal during start-up),
  // the loop should end as soon as it runs, and a later time limit should do nothing.
  ProgramRun run;
  for (auto& s : stations) run.AddControl(*s->stamp);
  int steps = 0;
  run.StopAfter(0.01, [&] { ++steps; });
  run.Stop();
  ASSERT_TRUE(RunLoop());
  QCoreApplication::processEvents();
  EXPECT_EQ(0, steps);
}

}  // namespace
}  // namespace vk::program
