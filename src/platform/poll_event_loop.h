#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "platform/event_loop.h"

namespace vk {

/// An EventLoop without a toolkit, on poll(2): for a program that has no Qt and for
/// tests that drive a backend from their own thread. One pass (RunOnce) waits for a
/// watched socket, the next timer or the wait given, whichever comes first, then runs
/// the callbacks of the sockets that are ready, the timers that are due and the tasks
/// that were posted before the pass; what they post runs in the next pass.
///
/// Single-threaded like every EventLoop: create it and call every member on one
/// thread. Watches and timers may outlive the loop (they then never fire). Tasks still
/// queued when the loop goes are dropped unrun.
class PollEventLoop : public EventLoop {
 public:
  PollEventLoop();
  ~PollEventLoop() override;
  PollEventLoop(const PollEventLoop&) = delete;
  PollEventLoop& operator=(const PollEventLoop&) = delete;

  void Post(std::function<void()> task) override;
  std::unique_ptr<SocketWatch> Watch(int fd, std::function<void(unsigned ready)> on_ready) override;
  std::unique_ptr<LoopTimer> MakeTimer(std::function<void()> on_time) override;

  /// One pass, waiting at most `wait` for something to do (not at all while tasks are
  /// queued). With `run_tasks` false the tasks stay queued: only sockets and timers are
  /// served.
  void RunOnce(std::chrono::milliseconds wait, bool run_tasks = true);
  /// Passes until `done()` holds (checked before each pass) or `limit` has passed;
  /// whether it held.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  /// Passes until Quit.
  void Run();
  void Quit() { quit_ = true; }

  /// The tasks posted and not yet run.
  size_t Pending() const { return tasks_.size(); }

  struct WatchEntry;
  struct TimerEntry;

 private:
  std::chrono::milliseconds UntilNextTimer(std::chrono::milliseconds wait) const;
  void ServeSockets(std::chrono::milliseconds wait);
  void ServeTimers();
  void ServeTasks();

  std::vector<std::shared_ptr<WatchEntry>> watches_;
  std::vector<std::shared_ptr<TimerEntry>> timers_;
  std::deque<std::function<void()>> tasks_;
  // Kept from pass to pass, so that a pass allocates nothing once they have grown.
  std::vector<pollfd> polled_;
  std::vector<std::shared_ptr<WatchEntry>> polled_entries_;
  std::vector<std::shared_ptr<TimerEntry>> due_;
  bool quit_ = false;
};

}  // namespace vk
