#pragma once

#include <QTimer>
#include <cstddef>

namespace vk::service {

/// Tells the service manager how the service is, by sd_notify (a no-op unless
/// systemd set NOTIFY_SOCKET): READY=1 once every station was initialised, STOPPING=1
/// when the run ends, and WATCHDOG=1 from the UI loop at half the interval systemd asks
/// for (WATCHDOG_USEC), so a loop that hangs stops the pings and gets the service
/// restarted. Create it on the UI thread after the QCoreApplication.
class SystemdNotifier {
 public:
  SystemdNotifier();
  void Ready(size_t stations);
  void Stopping();

 private:
  QTimer watchdog_;
};

}  // namespace vk::service
