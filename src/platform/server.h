#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/value.h"

namespace vk {

// The communication server and the PLC variables, as the control uses them.
// Abstract so that the simulation, the MQTT and Modbus backends and the test fakes
// can stand behind them. Every operation either succeeds or raises a
// RuntimeError; all of them are called on the UI thread and return when done
// (a blocking backend blocks for at most its time-out).

/// First server object of the connection set-up; it has no operations of its own.
struct OrviServerInstance {
  virtual ~OrviServerInstance() = default;
};

/// Second server object: starts the server side and answers the station status.
struct OrviServerRuntime {
  virtual ~OrviServerRuntime() = default;
  virtual void Start() = 0;
  /// The error status of `station`; 1 means in order. A Value, because a server
  /// may answer with something that does not convert to a 16-bit number.
  virtual Value ErrorStatus(const std::string& station, int16_t timeout) = 0;
};

/// Third server object: reads and writes server variables and notifies changes.
///
/// Notify contract: the handler is called on the UI thread only, from its event
/// queue (a pump or the event loop), never from inside a call of this interface and
/// never from another thread. A backend with a network thread posts to the queue.
/// Destroying the object unbinds the handler.
struct OrviDataAccess {
  virtual ~OrviDataAccess() = default;
  virtual Value ReadWithTimeout(const std::string& name, int32_t timeout) = 0;
  virtual void Connect() = 0;
  virtual void Subscribe(const std::string& name) = 0;
  virtual void Unsubscribe(const std::string& name) = 0;
  /// The property `ValueWithTimeout(name, timeout) = value`: writes an array.
  virtual void SetValueWithTimeout(const std::string& name, int16_t timeout,
                                   const Value& value) = 0;
  virtual void SetNotifyHandler(std::function<void(const std::string& name)> handler) = 0;
};

/// Creates the three server objects; each creation may fail with a RuntimeError.
struct OrviServerFactory {
  virtual ~OrviServerFactory() = default;
  virtual std::unique_ptr<OrviServerInstance> CreateInstance() = 0;
  virtual std::unique_ptr<OrviServerRuntime> CreateRuntime() = 0;
  virtual std::unique_ptr<OrviDataAccess> CreateDataAccess() = 0;
};

/// A variable's handle on one PlcVariables object, as its Resolve gave it for a name.
using PlcHandle = int32_t;
/// The handle of a name the object does not know (or does not resolve): a call by it
/// acts as the call by that name.
inline constexpr PlcHandle kNoPlcHandle = -1;

/// The PLC's variables by name. One object per UI thread, shared by every control
/// (see Plc() in platform/environment.h).
///
/// A caller that reads the same variables every tick resolves each name once and
/// calls by its handle, so that no call looks a name up: Read and Write by a handle
/// give what ReadVariable and WriteVariable by its name give, errors included. A handle
/// holds for the object's life and only on the object that gave it; `name` travels with
/// it, for the errors and for wrappers that watch names. An object without handles
/// keeps the defaults, which call by name.
struct PlcVariables {
  virtual ~PlcVariables() = default;
  virtual Value ReadVariable(const std::string& name) = 0;
  virtual int16_t WriteVariable(const std::string& name, const Value& value) = 0;
  /// `name`'s handle on this object; never raises (a name the PLC lacks may get
  /// kNoPlcHandle, or a handle whose calls raise what the calls by name raise).
  virtual PlcHandle Resolve(const std::string& name) {
    (void)name;
    return kNoPlcHandle;
  }
  /// ReadVariable(name), by `handle`: what Resolve(name) gave on this object.
  virtual Value Read(PlcHandle handle, const std::string& name) {
    (void)handle;
    return ReadVariable(name);
  }
  /// WriteVariable(name, value), by `handle`: what Resolve(name) gave on this object.
  virtual int16_t Write(PlcHandle handle, const std::string& name, const Value& value) {
    (void)handle;
    return WriteVariable(name, value);
  }
};

/// Lets a backend with a thread of its own hand work to the UI thread. Post may be
/// called from any thread; the task runs on the UI thread when its queue is served.
struct TaskQueue {
  virtual ~TaskQueue() = default;
  virtual void Post(std::function<void()> task) = 0;
};

}  // namespace vk
