#pragma once

// Allocations counted by the test program's own operator new (allocation_count.cpp),
// for tests of what a tick costs.

#include <functional>

namespace vk::test {

/// The allocations `work` made on this thread.
long AllocationsOf(const std::function<void()>& work);

}  // namespace vk::test
