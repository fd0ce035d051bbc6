#pragma once

// The loop of tests that run the MQTT backend without Qt: a PollEventLoop on the
// test's thread, which serves the broker connections and runs the posted tasks only
// when the test says so.

#include <chrono>
#include <functional>

#include "platform/poll_event_loop.h"

namespace vk::test {

class WaitingQueue : public PollEventLoop {
 public:
  /// Serves the sockets and timers, holding the tasks back, at most `limit`, until a
  /// task is posted; true when one is there.
  bool WaitForTask(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (Pending() == 0) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::milliseconds(0)) return false;
      RunOnce(std::min(std::chrono::ceil<std::chrono::milliseconds>(left),
                       std::chrono::milliseconds(20)),
              false);
    }
    return true;
  }

  /// One pass that waits for nothing: what the sockets have, the timers due, the tasks
  /// posted so far.
  void RunPending() { RunOnce(std::chrono::milliseconds(0)); }

  /// Passes until `done()` holds, at most `limit`; true when it held.
  template <class Done>
  bool RunUntil(Done done, std::chrono::milliseconds limit) {
    return PollEventLoop::RunUntil(std::function<bool()>(done), limit);
  }
};

}  // namespace vk::test
