#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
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
  // up by a UI loop blocked for 600 ms should count once, and so should one that waits
  // behind another timer's slow tick.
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

  // Two timers due together: the one that waits 300 ms behind the other's tick is late.
  QtCycleTimer slow, waiting;
  int waited = 0;
  slow.SetInterval(50);
  waiting.SetInterval(50);
  slow.SetOnTick([&] {
    slow.SetEnabled(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  waiting.SetOnTick([&] {
    waiting.SetEnabled(false);
    ++waited;
  });
  slow.SetEnabled(true);
  waiting.SetEnabled(true);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (waited == 0 && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(1, waited);
  EXPECT_EQ(late_before + 2, QtCycleTimer::LateTicks());
}

/// Runs the event loop for `milliseconds`.
void RunEventsFor(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

using Clock = std::chrono::steady_clock;

double MillisecondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

TEST_F(QtCoreTest, CycleTimersTickNeverEarlyAndCountFromEnabling) {
  // Given a timer that is off while its handler runs (as a control's tick), one left
  // running, and one enabled twice, each should tick no earlier than its interval after
  // it was (last) enabled, and not much later.
  constexpr int kInterval = 200;
  QtCycleTimer tick, steady, twice;
  std::vector<Clock::time_point> tick_starts, tick_ends, steady_ticks, twice_ticks;
  for (QtCycleTimer* t : {&tick, &steady, &twice}) t->SetInterval(kInterval);
  tick.SetOnTick([&] {
    tick_starts.push_back(Clock::now());
    tick.SetEnabled(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    tick_ends.push_back(Clock::now());
    tick.SetEnabled(true);
  });
  steady.SetOnTick([&] { steady_ticks.push_back(Clock::now()); });
  twice.SetOnTick([&] { twice_ticks.push_back(Clock::now()); });
  const Clock::time_point start = Clock::now();
  tick.SetEnabled(true);
  steady.SetEnabled(true);
  twice.SetEnabled(true);
  QTimer::singleShot(100, [&] { twice.SetEnabled(true); });  // running: no restart
  RunEventsFor(1300);

  ASSERT_GE(tick_starts.size(), 3u);
  EXPECT_GE(MillisecondsBetween(start, tick_starts[0]), kInterval);
  for (size_t i = 1; i < tick_starts.size(); ++i) {
    const double from_enabling = MillisecondsBetween(tick_ends[i - 1], tick_starts[i]);
    EXPECT_GE(from_enabling, kInterval) << i;
    EXPECT_LT(from_enabling, kInterval + 150) << i;
  }
  ASSERT_GE(steady_ticks.size(), 4u);
  for (size_t i = 0; i < steady_ticks.size(); ++i) {
    // A repeating timer keeps its period: the n-th tick is due n intervals after start.
    EXPECT_GE(MillisecondsBetween(start, steady_ticks[i]), kInterval * (i + 1.0)) << i;
  }
  ASSERT_FALSE(twice_ticks.empty());
  EXPECT_LT(MillisecondsBetween(start, twice_ticks[0]), kInterval + 90);
}

TEST_F(QtCoreTest, CycleTimersMayChangeOrGoInsideATick) {
  // Given timers due together, one whose handler destroys another due one and then
  // itself, the destroyed one should never tick; a new interval restarts a running timer;
  // a negative interval never ticks.
  auto first = std::make_unique<QtCycleTimer>();
  auto second = std::make_unique<QtCycleTimer>();
  QtCycleTimer restarted, negative;
  int first_ticks = 0, second_ticks = 0, restarted_ticks = 0, negative_ticks = 0;
  first->SetInterval(50);
  second->SetInterval(50);
  first->SetOnTick([&] {
    ++first_ticks;
    second.reset();
    first.reset();
  });
  second->SetOnTick([&] { ++second_ticks; });
  first->SetEnabled(true);
  second->SetEnabled(true);
  restarted.SetInterval(150);
  restarted.SetOnTick([&] { ++restarted_ticks; });
  restarted.SetEnabled(true);
  QTimer::singleShot(100, [&] { restarted.SetInterval(150); });  // now due at 250 ms
  negative.SetInterval(-1);
  negative.SetOnTick([&] { ++negative_ticks; });
  negative.SetEnabled(true);
  EXPECT_FALSE(negative.Enabled());
  RunEventsFor(200);
  EXPECT_EQ(1, first_ticks);
  EXPECT_EQ(0, second_ticks);
  EXPECT_EQ(0, restarted_ticks);
  RunEventsFor(200);
  EXPECT_GE(restarted_ticks, 1);
  EXPECT_EQ(0, negative_ticks);
}

TEST_F(QtCoreTest, TaskQueueRunsPostsLaterWhenEventsRun) {
  // Given tasks posted, should run none inside Post and all, in order, when the pump
  // runs.
  QtTaskQueue queue;
  QtMessagePump pump;
  std::vector<int> ran;
  for (int n : {1, 2}) queue.Post([&ran, n] { ran.push_back(n); });
  EXPECT_TRUE(ran.empty());
  pump.ProcessPending();
  EXPECT_EQ((std::vector<int>{1, 2}), ran);
}

/// Lets events run until `done` holds, at most 5 s.
template <class Done>
void ProcessEventsUntil(Done done) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!done() && Clock::now() < deadline) QCoreApplication::processEvents();
}

TEST_F(QtCoreTest, TimersOfMixedIntervalsTickInTheOrderTheyFallDue) {
  // Given timers enabled one after another with intervals 300, 100, 200 and again 100
  // ms, they should tick in the order their intervals end, whatever order they were
  // enabled in.
  QtCycleTimer a, b, c, d;
  std::vector<std::string> order;
  struct {
    QtCycleTimer* timer;
    int interval;
    const char* name;
  } timers[] = {{&a, 300, "a"}, {&b, 100, "b"}, {&c, 200, "c"}, {&d, 100, "d"}};
  for (auto& t : timers) {
    t.timer->SetInterval(t.interval);
    t.timer->SetOnTick([&order, &t] {
      order.push_back(t.name);
      t.timer->SetEnabled(false);
    });
    t.timer->SetEnabled(true);
  }
  ProcessEventsUntil([&] { return order.size() == 4; });
  EXPECT_EQ((std::vector<std::string>{"b", "d", "c", "a"}), order);
}

TEST_F(QtCoreTest, APumpRightAfterAnotherRunsWhatAQueuePostedMeanwhile) {
  // Given a pump that just ran, a task posted right after should run in the next pump,
  // however soon it follows.
  QtTaskQueue queue;
  QtMessagePump pump;
  std::vector<int> ran;
  for (int i = 0; i < 3; ++i) {
    pump.ProcessPending();
    queue.Post([&ran, i] { ran.push_back(i); });
    pump.ProcessPending();
    EXPECT_EQ(static_cast<size_t>(i + 1), ran.size());
  }
}

TEST_F(QtCoreTest, TaskQueueWakesTheLoopOncePerBurstAndKeepsTheOrder) {
  // Given a burst of tasks posted while the loop does not run, should wake the loop once
  // and run them all in order once events run; the next burst wakes it once more, and a
  // task posted by a task while the queue is served wakes it once for all of them.
  QtTaskQueue queue;
  std::vector<int> ran;
  for (int i = 0; i < 1000; ++i) queue.Post([&ran, i] { ran.push_back(i); });
  EXPECT_EQ(1u, queue.Wakeups());
  ProcessEventsUntil([&] { return ran.size() == 1000; });
  ASSERT_EQ(1000u, ran.size());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(i, ran[static_cast<size_t>(i)]);
  queue.Post([&ran] { ran.push_back(1000); });
  queue.Post([&] {
    ran.push_back(1001);
    for (int i = 1002; i < 1005; ++i) queue.Post([&ran, i] { ran.push_back(i); });
  });
  EXPECT_EQ(2u, queue.Wakeups());
  ProcessEventsUntil([&] { return ran.size() == 1005; });
  EXPECT_EQ(1004, ran.back());
  EXPECT_EQ(3u, queue.Wakeups());
}

/// The longest run of one letter in `order` ("k" a tick, "t" a task) between the
/// first and the last of the other letter.
size_t LongestRunBetween(const std::string& order, char run, char other) {
  const size_t first = order.find(other), last = order.rfind(other);
  size_t longest = 0, current = 0;
  for (size_t i = first; first != std::string::npos && i <= last; ++i) {
    current = order[i] == run ? current + 1 : 0;
    longest = std::max(longest, current);
  }
  return longest;
}

TEST_F(QtCoreTest, ATickThatFallsDueWaitsAtMostATurnOfTasks) {
  // Given a tick that falls due while a task that armed it and others wait, and then a
  // timer due all the time beside a flood of tasks, every task should run, and while a
  // tick is due at most a turn of tasks should run before it.
  QtTaskQueue queue;
  QtCycleTimer once, always;
  std::string order;
  once.SetInterval(0);
  once.SetOnTick([&] {
    order += 'k';
    once.SetEnabled(false);
  });
  queue.Post([&] {
    order += 't';
    once.SetEnabled(true);
  });
  const size_t kFlood = 4 * QtTaskQueue::kTurnItems;
  for (size_t i = 0; i < kFlood; ++i) queue.Post([&] { order += 't'; });
  ProcessEventsUntil([&] { return order.size() == kFlood + 2; });
  ASSERT_EQ(kFlood + 2, order.size());
  EXPECT_LE(order.find('k'), static_cast<size_t>(QtTaskQueue::kTurnItems));

  order.clear();
  always.SetInterval(0);
  always.SetOnTick([&] { order += 'k'; });
  always.SetEnabled(true);
  int ran = 0;
  for (size_t i = 0; i < kFlood; ++i) {
    queue.Post([&] {
      order += 't';
      ++ran;
    });
  }
  ProcessEventsUntil([&] { return static_cast<size_t>(ran) == kFlood; });
  always.SetEnabled(false);
  ASSERT_EQ(kFlood, static_cast<size_t>(ran));
  EXPECT_LE(LongestRunBetween(order, 't', 'k'), static_cast<size_t>(QtTaskQueue::kTurnItems));
  EXPECT_GE(std::count(order.begin(), order.end(), 'k'), 4);
}

TEST_F(QtCoreTest, TasksWaitAtMostATurnOfTicks) {
  // Given more timers due all the time than a turn holds (each off during its tick, as
  // a control's), and tasks posted from inside the ticks, each task should run after at
  // most a turn of ticks, and the ticks go on between the tasks.
  const size_t kTimers = 3 * QtTaskQueue::kTurnItems;
  QtTaskQueue queue;
  std::vector<std::unique_ptr<QtCycleTimer>> timers;
  std::string order;
  int posted = 0, ran = 0;
  for (size_t i = 0; i < kTimers; ++i) {
    timers.push_back(std::make_unique<QtCycleTimer>());
    QtCycleTimer& t = *timers.back();
    t.SetInterval(0);
    t.SetOnTick([&, i] {
      t.SetEnabled(false);
      order += 'k';
      // Every tenth tick of the first round has a record arrive.
      if (i % 10 == 0 && posted < 20) {
        ++posted;
        queue.Post([&] {
          order += 't';
          ++ran;
        });
      }
      t.SetEnabled(true);
    });
    t.SetEnabled(true);
  }
  ProcessEventsUntil([&] { return ran == 20 && order.size() > 3 * kTimers; });
  for (auto& t : timers) t->SetEnabled(false);
  ASSERT_EQ(20, ran);
  EXPECT_LE(LongestRunBetween(order, 'k', 't'), static_cast<size_t>(QtTaskQueue::kTurnItems));
  EXPECT_GT(order.size() - order.rfind('t'), kTimers) << "the ticks go on";
}

TEST_F(QtCoreTest, APumpLeavesDueTicksToTheLoop) {
  // Given a due timer and a handler's pump outside any tick (a station's Init while the
  // host starts the others), the pump should run no tick, and no task while the tick
  // waits; the loop then should run both.
  QtCycleTimer timer;
  QtTaskQueue queue;
  int ticks = 0, tasks = 0;
  timer.SetInterval(0);
  timer.SetOnTick([&] {
    ++ticks;
    timer.SetEnabled(false);
  });
  timer.SetEnabled(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  queue.Post([&] { ++tasks; });
  for (int i = 0; i < 20; ++i) QtMessagePump::PumpEvents();
  EXPECT_EQ(0, ticks);
  EXPECT_EQ(0, tasks);
  ProcessEventsUntil([&] { return ticks == 1 && tasks == 1; });
  EXPECT_EQ(1, ticks);
  EXPECT_EQ(1, tasks);
}

TEST_F(QtCoreTest, TasksWaitInsideATickWhileAnotherTickIsDue) {
  // Given two timers due together, the first of which lets events run (as a Stamp's
  // display does) while tasks wait, the tasks should not run inside it: the second
  // tick comes first, then the tasks, in order.
  QtTaskQueue queue;
  QtCycleTimer first, second;
  std::vector<std::string> order;
  first.SetInterval(20);
  second.SetInterval(20);
  first.SetOnTick([&] {
    first.SetEnabled(false);
    order.push_back("first begins");
    queue.Post([&] { order.push_back("A"); });
    queue.Post([&] { order.push_back("B"); });
    QCoreApplication::processEvents();
    order.push_back("first ends");
  });
  second.SetOnTick([&] {
    second.SetEnabled(false);
    order.push_back("second");
  });
  first.SetEnabled(true);
  second.SetEnabled(true);
  ProcessEventsUntil([&] { return order.size() == 5; });
  EXPECT_EQ((std::vector<std::string>{"first begins", "first ends", "second", "A", "B"}), order);
}

TEST_F(QtCoreTest, TasksThatKeepComingLeaveRoomForOtherEvents) {
  // Given a task that posts the next one each time it runs, a zero-time QTimer should
  // still fire while the chain goes on: the queue serves the tasks it finds waiting and
  // then lets the loop's other events run.
  QtTaskQueue queue;
  constexpr int kLimit = 100000;
  int chain = 0;
  bool fired = false;
  std::function<void()> next = [&] {
    ++chain;
    if (!fired && chain < kLimit) queue.Post(next);
  };
  queue.Post(next);
  QTimer::singleShot(0, [&] { fired = true; });
  ProcessEventsUntil([&] { return fired || chain >= kLimit; });
  EXPECT_TRUE(fired);
  EXPECT_LT(chain, 100);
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
