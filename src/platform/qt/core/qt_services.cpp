#include "platform/qt/core/qt_services.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace vk {

QtCycleTimer::QtCycleTimer() {
  timer_.setInterval(1000);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    auto handler = on_tick_;  // the handler may replace itself
    if (handler) handler();
  });
}

void QtCycleTimer::SetEnabled(bool enabled) {
  if (!enabled) {
    timer_.stop();
  } else if (!timer_.isActive()) {
    timer_.start();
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
