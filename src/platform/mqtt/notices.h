#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/server.h"

namespace vk::mqtt {

/// Where a data-access object's notifications go; the handler runs from the loop's queue.
struct Listener {
  std::function<void(const std::string& name)> handler;
};

/// The notifications of a connection's registrations, posted to the loop's queue at most
/// one at a time per registration, without an allocation each: a registration holds a
/// slot on this thread's board, and a posted task carries only the slot and its
/// generation. A task whose registration went meanwhile finds another generation and
/// notifies nobody, so tasks may outlive the link that posted them.
class Notices {
 public:
  struct Slot {
    uint32_t index = 0;
    uint32_t generation = 0;
  };

  /// A slot for `name`'s notifications to `listener`.
  static Slot Take(const std::shared_ptr<Listener>& listener, const std::string& name);
  /// Gives the slot back; a notification posted for it and not yet run does nothing.
  static void Release(Slot slot);
  /// Posts the slot's notification to `queue` unless one waits there already.
  static void Post(Slot slot, TaskQueue& queue);
  /// No notification of the slot waits any more (its connection ended: the next message
  /// posts again).
  static void Forget(Slot slot);
};

}  // namespace vk::mqtt
