/*
 * Passes the service's state to systemd through sd_notify; the constructor starts the watchdog
 * timer only when systemd has set an interval.
 */
#include "service/systemd_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <string>

namespace vk::service {

SystemdNotifier::SystemdNotifier() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  // Microseconds become half the interval in milliseconds: 30,000,000 gives 15,000. The bounds
  // keep the timer between 1 ms and one hour.
  const uint64_t half_ms = usec / 2000;
  watchdog_.setInterval(
      static_cast<int>(half_ms < 1 ? 1 : (half_ms > 3'600'000 ? 3'600'000 : half_ms)));
  QObject::connect(&watchdog_, &QTimer::timeout, [] { sd_notify(0, "WATCHDOG=1"); });
  watchdog_.start();
}

void SystemdNotifier::Ready(size_t stations) {
  const std::string state = "READY=1\nSTATUS=" + std::to_string(stations) +
                            (stations == 1 ? " station" : " stations") + " running";
  sd_notify(0, state.c_str());
}

void SystemdNotifier::Stopping() { sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }

}  // namespace vk::service
