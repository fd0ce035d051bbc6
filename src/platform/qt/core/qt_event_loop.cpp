/*
 * Puts socket watches and one-shot timers on Qt's event loop. A watch pairs a read and a write
 * notifier on one descriptor and passes either signal to a single callback as kReadable or
 * kWritable; a timer fires once per StartIn. The handle returned to the caller owns the Qt
 * objects, so dropping it ends the callbacks.
 */
#include "platform/qt/core/qt_event_loop.h"

#include <QSocketNotifier>
#include <QTimer>

namespace vk {

namespace {

class QtSocketWatch : public EventLoop::SocketWatch {
 public:
  QtSocketWatch(int fd, std::function<void(unsigned)> on_ready)
      : on_ready_(std::move(on_ready)),
        read_(new QSocketNotifier(fd, QSocketNotifier::Read)),
        write_(new QSocketNotifier(fd, QSocketNotifier::Write)),
        state_(std::make_shared<State>()) {
    // Off until SetWantWrite(true): a socket with room in its send buffer stays writable and would
    // keep the loop busy.
    write_->setEnabled(false);
    QObject::connect(read_, &QSocketNotifier::activated, [this] { Ready(EventLoop::kReadable); });
    QObject::connect(write_, &QSocketNotifier::activated, [this] { Ready(EventLoop::kWritable); });
  }
  ~QtSocketWatch() override {
    state_->gone = true;
    // The socket may be closed already: its notifiers stop now. Dropped from inside their
    // own signal, they go once it has returned.
    for (QSocketNotifier* n : {read_, write_}) {
      n->setEnabled(false);
      QObject::disconnect(n, nullptr, nullptr, nullptr);
      if (state_->dispatching) {
        n->deleteLater();
      } else {
        delete n;
      }
    }
  }
  void SetWantWrite(bool want) override { write_->setEnabled(want); }

 private:
  struct State {
    bool dispatching = false;
    bool gone = false;
  };

  void Ready(unsigned ready) {
    auto handler = on_ready_;  // the handler may drop this watch
    // Held here because state_ goes with the watch; after the handler only this copy is touched.
    auto state = state_;
    state->dispatching = true;
    handler(ready);
    if (!state->gone) state->dispatching = false;
  }

  std::function<void(unsigned)> on_ready_;
  QSocketNotifier* read_;
  QSocketNotifier* write_;
  std::shared_ptr<State> state_;
};

class QtLoopTimer : public EventLoop::LoopTimer {
 public:
  explicit QtLoopTimer(std::function<void()> on_time) : on_time_(std::move(on_time)) {
    // Qt stops a single-shot timer before its timeout is signalled, so in the handler Active() is
    // false and StartIn may arm it again.
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto handler = on_time_;  // the handler may drop this timer
      handler();
    });
  }
  void StartIn(std::chrono::milliseconds delay) override {
    // A negative delay counts as 0: -5 ms fires at the loop's next turn. A running timer starts
    // afresh.
    timer_.start(static_cast<int>(std::max<long long>(delay.count(), 0)));
  }
  void Stop() override { timer_.stop(); }
  bool Active() const override { return timer_.isActive(); }

 private:
  std::function<void()> on_time_;
  QTimer timer_;
};

}  // namespace

std::unique_ptr<EventLoop::SocketWatch> QtEventLoop::Watch(int fd,
                                                           std::function<void(unsigned)> on_ready) {
  return std::make_unique<QtSocketWatch>(fd, std::move(on_ready));
}

std::unique_ptr<EventLoop::LoopTimer> QtEventLoop::MakeTimer(std::function<void()> on_time) {
  return std::make_unique<QtLoopTimer>(std::move(on_time));
}

}  // namespace vk
