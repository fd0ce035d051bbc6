#pragma once

#include <deque>
#include <functional>

#include "platform/server.h"

namespace vk::sim {

/// A task queue that keeps posted tasks until the test runs them.
struct RecordingQueue : TaskQueue {
  std::deque<std::function<void()>> tasks;
  void Post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  void RunAll() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }
};

}  // namespace vk::sim
