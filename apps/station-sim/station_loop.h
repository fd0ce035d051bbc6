#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simulated_station.h"

namespace vk::station {

/// How often a StationLoop has its stations publish, and how it connects them.
struct LoopTimes {
  std::chrono::milliseconds records{3000};  // a new pair of records from every station
  std::chrono::milliseconds status{10000};  // the status again
  /// The first wait before a station tries again; it doubles up to reconnect_max.
  std::chrono::milliseconds reconnect_min{1000};
  std::chrono::milliseconds reconnect_max{4000};
  /// An attempt without the broker's answer by then is given up.
  std::chrono::milliseconds connect_timeout{10000};
  /// At most this many attempts under way at once, so that a start of thousands of
  /// stations does not overrun the broker's queue of new connections.
  size_t attempts_at_once = 100;
};

/// Plays many stations in one thread: one epoll set over every station's socket,
/// served with libmosquitto's external loop (mosquitto_loop_read, _write, _misc as the
/// socket and mosquitto_want_write say), the stations' records and statuses on timers
/// of the same thread. So its size has no bound but the limit of open files (each
/// client holds three descriptors); there is no select() and no thread per station.
///
/// Every call into a station happens on the loop's thread. Stop ends the run: each
/// station that is connected publishes status 0 and disconnects, what is queued is
/// written (at most a few seconds), and the thread ends.
class StationLoop {
 public:
  /// `stations` must outlive the loop; `output` is called on the loop's thread.
  StationLoop(std::vector<std::unique_ptr<SimulatedStation>>& stations, LoopTimes times);
  ~StationLoop();
  StationLoop(const StationLoop&) = delete;
  StationLoop& operator=(const StationLoop&) = delete;

  /// Starts the thread; false with the reason when the epoll set cannot be made.
  bool Start(std::string& error);
  /// Ends the run as described above and waits for the thread.
  void Stop();

 private:
  struct Slot {
    SimulatedStation* station = nullptr;
    int fd = -1;  // registered in the epoll set, -1 when not
    uint32_t events = 0;
    std::chrono::steady_clock::time_point next_attempt;
    std::chrono::milliseconds wait{0};  // before the next attempt after this one fails
    bool attempting = false;            // an attempt is under way, no answer yet
  };

  void Run();
  void Serve(Slot& slot, uint32_t events);
  /// Registers or updates the slot's socket in the epoll set after a call that may
  /// have changed it; schedules the next attempt when the station has none.
  void Watch(Slot& slot);
  void Lost(Slot& slot);
  void StartAttempts(std::chrono::steady_clock::time_point now);
  void Farewell();

  std::vector<std::unique_ptr<SimulatedStation>>& stations_;
  LoopTimes times_;
  std::vector<Slot> slots_;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: Stop wakes the loop through it
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  size_t attempts_ = 0;  // under way
  size_t idle_ = 0;      // stations with neither a connection nor an attempt
};

/// Raises the soft limit of open files, up to the hard limit, to `wanted`. Empty when
/// it holds that many; else a warning naming the limit.
std::string MakeRoomForFiles(size_t wanted, const std::string& for_what);

}  // namespace vk::station
