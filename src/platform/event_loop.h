#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/server.h"

namespace vk {

/// The host's one event loop, as a backend drives its sockets and timers on it (no
/// thread of its own). Everything here is used on the loop's thread, and every
/// callback runs from the loop itself: never from inside a call of this interface, so
/// a callback never nests in a tick or in another callback.
///
/// A Qt host gives its QCoreApplication's loop (QtEventLoop); a program without a
/// toolkit gives its own (PollEventLoop).
struct EventLoop : TaskQueue {
  enum Ready : unsigned { kReadable = 1, kWritable = 2 };

  /// A socket watched while the object lives. Readable is always watched; writable only
  /// while asked for (a client with output waiting).
  struct SocketWatch {
    virtual ~SocketWatch() = default;
    virtual void SetWantWrite(bool want) = 0;
  };

  /// A one-shot timer; StartIn on an active timer moves its time.
  struct LoopTimer {
    virtual ~LoopTimer() = default;
    virtual void StartIn(std::chrono::milliseconds delay) = 0;
    virtual void Stop() = 0;
    virtual bool Active() const = 0;
  };

  /// `on_ready` gets the Ready bits that hold; it may drop the watch.
  virtual std::unique_ptr<SocketWatch> Watch(int fd,
                                             std::function<void(unsigned ready)> on_ready) = 0;
  virtual std::unique_ptr<LoopTimer> MakeTimer(std::function<void()> on_time) = 0;
};

}  // namespace vk
