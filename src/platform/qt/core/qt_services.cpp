#include "platform/qt/core/qt_services.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace vk {

namespace {
uint64_t g_late_ticks = 0;  // UI thread only, like every timer
}  // namespace

uint64_t QtCycleTimer::LateTicks() { return g_late_ticks; }

QtCycleTimer::QtCycleTimer() {
  timer_.setInterval(1000);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    if (since_start_.isValid() && since_start_.elapsed() > timer_.interval() + kLateTickMs) {
      ++g_late_ticks;
    }
    since_start_.start();     // a timer left running falls due again one interval later
    auto handler = on_tick_;  // the handler may replace itself
    if (handler) handler();
  });
}

void QtCycleTimer::SetInterval(int milliseconds) {
  timer_.setInterval(milliseconds);  // a running timer starts its interval again
  if (timer_.isActive()) since_start_.start();
}

void QtCycleTimer::SetEnabled(bool enabled) {
  if (!enabled) {
    timer_.stop();
  } else if (!timer_.isActive()) {
    timer_.start();
    since_start_.start();
  }
}

void QtMessagePump::ProcessPending() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents();
}

void QtTaskQueue::Post(std::function<void()> task) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || !task) return;
  QMetaObject::invokeMethod(
      app, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

}  // namespace vk
