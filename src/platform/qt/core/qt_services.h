#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <cstdint>
#include <functional>

#include "platform/server.h"
#include "platform/surface.h"

namespace vk {

// The Qt Core implementations of the UI thread's services. Each must be created
// and used on the thread that runs the QCoreApplication.

/// The cycle timer on a QTimer: created disabled, interval 1000 ms. Enabling an
/// enabled timer leaves it running as it was (it does not restart the interval).
///
/// Every tick that runs more than kLateTickMs after it fell due (a busy or blocked UI
/// loop) is counted in LateTicks(), one count for all timers of the process.
class QtCycleTimer : public CycleTimer {
 public:
  static constexpr int kLateTickMs = 200;
  static uint64_t LateTicks();

  QtCycleTimer();
  void SetInterval(int milliseconds) override;
  bool Enabled() const override { return timer_.isActive(); }
  void SetEnabled(bool enabled) override;
  void SetOnTick(std::function<void()> handler) override { on_tick_ = std::move(handler); }
  int Interval() const { return timer_.interval(); }

 private:
  QTimer timer_;
  QElapsedTimer since_start_;  // from the last start or tick: when the next tick falls due
  std::function<void()> on_tick_;
};

/// Lets pending events run: QCoreApplication::processEvents.
class QtMessagePump : public MessagePump {
 public:
  void ProcessPending() override;
};

/// Posts tasks to the application's (UI) thread as queued calls; Post may be called
/// from any thread while the QCoreApplication exists. A task posted while there is
/// none is dropped.
class QtTaskQueue : public TaskQueue {
 public:
  void Post(std::function<void()> task) override;
};

}  // namespace vk
