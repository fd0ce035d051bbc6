#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/server.h"

namespace vk::host {

/// Told of every write that a backend carried out without an error: the transfers'
/// arrays, and the status code too (the observer picks by name).
struct WriteObserver {
  virtual ~WriteObserver() = default;
  virtual void PlcWritten(const std::string& name) = 0;
  virtual void ServerWritten(const std::string& name) = 0;
};

/// A server factory in front of another: the same objects, but every data-access
/// object tells `observer` of each SetValueWithTimeout that returned. `inner` and
/// `observer` must outlive it and the objects it made.
class CountingServerFactory : public OrviServerFactory {
 public:
  CountingServerFactory(OrviServerFactory& inner, WriteObserver& observer)
      : inner_(inner), observer_(observer) {}
  std::unique_ptr<OrviServerInstance> CreateInstance() override { return inner_.CreateInstance(); }
  std::unique_ptr<OrviServerRuntime> CreateRuntime() override { return inner_.CreateRuntime(); }
  std::unique_ptr<OrviDataAccess> CreateDataAccess() override;

 private:
  OrviServerFactory& inner_;
  WriteObserver& observer_;
};

/// A PLC factory around `inner` whose objects tell `observer` of each WriteVariable
/// that returned. `observer` must outlive the objects.
std::function<std::unique_ptr<PlcVariables>()> CountingPlcFactory(
    std::function<std::unique_ptr<PlcVariables>()> inner, WriteObserver& observer);

}  // namespace vk::host
