#pragma once

#include "platform/event_loop.h"
#include "platform/qt/core/qt_services.h"

namespace vk {

/// The EventLoop of the thread that runs the QCoreApplication: QSocketNotifier for the
/// sockets, a single-shot QTimer per timer, and a QtTaskQueue for the posted tasks (so
/// they take their turns with the cycle timers as every task does). Create and use it on
/// that thread.
class QtEventLoop : public EventLoop {
 public:
  void Post(std::function<void()> task) override { queue_.Post(std::move(task)); }
  std::unique_ptr<SocketWatch> Watch(int fd, std::function<void(unsigned ready)> on_ready) override;
  std::unique_ptr<LoopTimer> MakeTimer(std::function<void()> on_time) override;
  QtTaskQueue& queue() { return queue_; }

 private:
  QtTaskQueue queue_;
};

}  // namespace vk
