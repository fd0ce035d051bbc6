#pragma once

#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/server.h"
#include "platform/surface.h"

namespace vk {

// The Qt Core implementations of the UI thread's services. Each must be created
// and used on the thread that runs the QCoreApplication.

/// The cycle timer: created disabled, interval 1000 ms; it ticks like a repeating
/// QTimer (the interval runs from enabling; a tick that falls behind is not
/// repeated), never early, within a millisecond. Enabling an enabled timer leaves it
/// running as it was (it does not restart the interval); a new interval restarts a
/// running timer; a negative interval never ticks.
///
/// Every cycle timer of a thread runs on one precise QTimer of that thread: a control
/// disables and enables its timer on every tick, and Qt finds a timer it stops by a
/// search through all of the thread's timers, which thousands of stations turn into
/// the process's main cost. Due timers tick one after another in the order they fell
/// due, in one pass of the event loop as long as more fall due; each at most once per
/// pass. Ticks run from the event loop only: never inside another tick, nor inside a
/// pump (QtMessagePump) of any handler; a timer that falls due there ticks once the
/// loop has the thread again.
///
/// Every tick that runs more than kLateTickMs after it fell due (a busy or blocked UI
/// loop, or many ticks due at once) is counted in LateTicks(), one count for all timers
/// of the process.
///
/// Due ticks and the tasks of a QtTaskQueue take turns: see QtTaskQueue.
class QtCycleTimer : public CycleTimer {
 public:
  static constexpr int kLateTickMs = 200;
  static uint64_t LateTicks();

  QtCycleTimer();
  ~QtCycleTimer() override;
  QtCycleTimer(const QtCycleTimer&) = delete;
  QtCycleTimer& operator=(const QtCycleTimer&) = delete;
  void SetInterval(int milliseconds) override;
  bool Enabled() const override { return enabled_; }
  void SetEnabled(bool enabled) override;
  void SetOnTick(std::function<void()> handler) override { on_tick_ = std::move(handler); }
  int Interval() const { return interval_ms_; }

  class Schedule;

 private:
  void Fire();

  Schedule& schedule_;
  uint32_t slot_ = 0;  // this timer's place in the schedule
  int interval_ms_ = 1000;
  bool enabled_ = false;
  std::function<void()> on_tick_;
};

/// Lets pending events run: QCoreApplication::processEvents. A pump less than
/// kPumpGapUs after the thread's last one, when no QtTaskQueue has woken the loop
/// since, returns at once: what it would find (a socket or timer event that young)
/// runs at the next pump or in the loop.
class QtMessagePump : public MessagePump {
 public:
  static constexpr int kPumpGapUs = 1000;
  void ProcessPending() override;
  /// QCoreApplication::processEvents as a handler's pump: no cycle timer ticks inside
  /// it, and tasks run in it only while no tick is due. Every pump of a handler goes
  /// through here (the widgets' too).
  static void PumpEvents();
};

/// Hands tasks to the application's (UI) thread's event loop, for later: a backend's
/// notifications, never run inside the call that posts them. Made and posted to on that
/// thread only, while the QCoreApplication exists (the house's one thread: no lock); a
/// task posted while there is none is dropped. Tasks run in the order they were posted,
/// when its event loop or a pump serves the queue; tasks still queued when the queue
/// object goes run all the same.
///
/// The tasks wait in a queue of their own: only a Post that finds it idle asks the loop
/// to serve it, so a burst costs one wake-up, not one per task; and that wake-up is a
/// zero-time timer of the thread, which posts no event and writes to no descriptor. The
/// loop serves at most the tasks it finds waiting and then lets its other events
/// (sockets, timers, paint) run before the rest.
///
/// Fair turns with the cycle timers of the thread, in both directions and at any
/// number of stations: while tasks wait, the due ticks run in turns, each followed by
/// a turn of the tasks; while ticks are due, the tasks run in turns, each followed by
/// a turn of the ticks. A turn ends after kTurnItems items, or once its side has run
/// kTurnMs longer than the other side (what a side runs alone, while the other has
/// nothing, counts for at most kTurnMs). So no station's cycle starves behind the
/// others' notifications, and no station's records behind the others' ticks: when both
/// always have work, each side has about half of the thread, however much longer a
/// tick takes than a task. A pump inside a tick or another handler runs tasks only
/// while no tick is due; they wait for the loop, where the due ticks come first.
class QtTaskQueue : public TaskQueue {
 public:
  static constexpr int kTurnItems = 256;
  static constexpr int kTurnMs = 5;

  QtTaskQueue();
  ~QtTaskQueue() override;
  QtTaskQueue(const QtTaskQueue&) = delete;
  QtTaskQueue& operator=(const QtTaskQueue&) = delete;
  void Post(std::function<void()> task) override;

  /// How often the queue asked the loop to serve it (a burst should cost one).
  uint64_t Wakeups() const;

  /// Serves at once the thread's queues that asked the loop to serve them, in their
  /// turns as the loop would: for a socket's handler (QtEventLoop), whose messages are
  /// then handled in the same round of the loop instead of the next one.
  static void ServeWoken();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vk
