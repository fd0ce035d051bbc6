#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/qt/core/headless_surface.h"
#include "platform/qt/core/qt_services.h"
#include "qt_app.h"
#include "test.h"

namespace vk {
namespace {

class QtCoreTest : public ::testing::Test {
 protected:
  test::ScopedCoreApplication app_;
};

TEST_F(QtCoreTest, CycleTimerStartsDisabledAndTicksOnlyWhileEnabled) {
  // Given a new timer, should be disabled at 1000 ms; enabled it should tick when
  // events run, disabled never.
  QtCycleTimer timer;
  EXPECT_FALSE(timer.Enabled());
  EXPECT_EQ(1000, timer.Interval());
  int ticks = 0;
  timer.SetOnTick([&] { ++ticks; });
  timer.SetInterval(0);
  QCoreApplication::processEvents();
  EXPECT_EQ(0, ticks);
  timer.SetEnabled(true);
  EXPECT_TRUE(timer.Enabled());
  for (int i = 0; i < 5 && ticks == 0; ++i) QCoreApplication::processEvents();
  EXPECT_GT(ticks, 0);
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Enabled());
  int before = ticks;
  QCoreApplication::processEvents();
  EXPECT_EQ(before, ticks);
}

TEST_F(QtCoreTest, CycleTimerCountsTicksThatRunMoreThan200MsLate) {
  // Given a 50 ms timer, a tick that runs promptly should not count as late; one held
  // up by a UI loop blocked for 600 ms should count once.
  QtCycleTimer timer;
  timer.SetInterval(50);
  int ticks = 0;
  timer.SetOnTick([&] {
    ++ticks;
    timer.SetEnabled(false);  // as a Stamp's tick does
  });
  auto run_until_tick = [&] {
    int before = ticks;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ticks == before && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  const uint64_t late_before = QtCycleTimer::LateTicks();
  timer.SetEnabled(true);
  run_until_tick();
  ASSERT_EQ(1, ticks);
  EXPECT_EQ(late_before, QtCycleTimer::LateTicks());

  timer.SetEnabled(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the loop is blocked
  run_until_tick();
  ASSERT_EQ(2, ticks);
  EXPECT_EQ(late_before + 1, QtCycleTimer::LateTicks());
}

TEST_F(QtCoreTest, TaskQueueRunsPostsOnTheUiThreadWhenEventsRun) {
  // Given tasks posted from another thread and from this one, should run none inside
  // Post and all, in order, on this thread when the pump runs.
  QtTaskQueue queue;
  QtMessagePump pump;
  std::vector<int> ran;
  std::vector<bool> on_ui_thread;
  QThread* ui = QThread::currentThread();
  auto task = [&](int n) {
    return [&, n] {
      ran.push_back(n);
      on_ui_thread.push_back(QThread::currentThread() == ui);
    };
  };
  queue.Post(task(1));
  std::thread other([&] { queue.Post(task(2)); });
  other.join();
  EXPECT_TRUE(ran.empty());
  pump.ProcessPending();
  EXPECT_EQ((std::vector<int>{1, 2}), ran);
  EXPECT_EQ((std::vector<bool>{true, true}), on_ui_thread);
}

TEST_F(QtCoreTest, HeadlessSurfaceStartsInDesignStateAndReportsOnlyChanges) {
  // Given the design-time state, setting the same content again should report
  // nothing; each real change should report its part once.
  test::FakeLanguage language;
  HeadlessSurface surface(language);
  EXPECT_EQ("Reset", surface.reset.caption);
  EXPECT_FALSE(surface.reset.enabled);
  EXPECT_EQ("Command2", surface.level.caption);
  EXPECT_EQ("Log file", surface.logfile.caption);
  EXPECT_EQ(0xC0C0C0, surface.logfile.back);
  EXPECT_FALSE(surface.Timer().Enabled());
  EXPECT_EQ(1140, surface.HeightTwips());
  EXPECT_EQ(&language, &surface.Language());

  std::vector<HeadlessSurface::Part> changes;
  surface.on_change = [&](HeadlessSurface::Part p) { changes.push_back(p); };
  using P = HeadlessSurface::Part;
  surface.Heading().SetText("");
  surface.Indicator().SetFillColor(0);
  surface.ResetButton().SetEnabled(false);
  surface.LogFileButton().SetBackColor(0xC0C0C0);
  EXPECT_TRUE(changes.empty());
  surface.Heading().SetText("Varkelon 1");
  surface.CommText().SetText("a");
  surface.CommText().SetText("a");
  surface.ErrorText().SetText("e");
  surface.Indicator().SetFillColor(0x008000);
  surface.ResetButton().SetEnabled(true);
  surface.LevelButton().SetCaption("3");
  surface.LogFileButton().SetBackColor(255);
  EXPECT_EQ((std::vector<P>{P::Heading, P::CommText, P::ErrorText, P::Indicator, P::ResetButton,
                            P::LevelButton, P::LogFileButton}),
            changes);
  EXPECT_EQ("a", surface.CommText().Text());
  EXPECT_EQ(0x008000, surface.Indicator().FillColor());
}

TEST_F(QtCoreTest, HeadlessButtonsClickOnlyWhenEnabled) {
  // Given a disabled button, a click should do nothing; enabled, it should run the
  // handler.
  test::FakeLanguage language;
  HeadlessSurface surface(language);
  int clicks = 0;
  surface.ResetButton().SetOnClick([&] { ++clicks; });
  surface.reset.Click();
  EXPECT_EQ(0, clicks);
  surface.ResetButton().SetEnabled(true);
  surface.reset.Click();
  EXPECT_EQ(1, clicks);
}

TEST(ColourNameTest, NamesTheControlsColours) {
  // Given the colours the control uses, should name them; others as #RRGGBB.
  struct {
    int32_t colour;
    const char* name;
  } cases[] = {{0, "black"}, {32768, "green"},         {65535, "yellow"},     {192, "dark red"},
               {255, "red"}, {0xC0C0C0, "light grey"}, {0x123456, "#563412"}, {-1, "#FFFFFF"}};
  for (const auto& c : cases) EXPECT_EQ(c.name, ColourName(c.colour)) << c.colour;
}

}  // namespace
}  // namespace vk
