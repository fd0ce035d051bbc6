#pragma once

// The UI thread's queue for tests that run the MQTT backend without Qt: the
// network thread posts, the test's thread runs the tasks when it says so.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/server.h"

namespace vk::test {

class WaitingQueue : public TaskQueue {
 public:
  void Post(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    posted_.notify_all();
  }

  size_t Pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
  }

  /// Waits at most `limit` for a task to be posted; true when one is there.
  bool WaitForTask(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return posted_.wait_for(lock, limit, [&] { return !tasks_.empty(); });
  }

  /// Runs the tasks posted so far.
  void RunPending() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now.swap(tasks_);
    }
    for (auto& task : now) task();
  }

  /// Runs tasks as they come until `done()` holds, at most `limit`; true when it held.
  template <class Done>
  bool RunUntil(Done done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      RunPending();
      if (done()) return true;
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::milliseconds(0)) return false;
      std::unique_lock<std::mutex> lock(mutex_);
      posted_.wait_for(
          lock, std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)),
          [&] { return !tasks_.empty(); });
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace vk::test
