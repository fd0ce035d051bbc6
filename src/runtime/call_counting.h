#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/runtime_error.h"
#include "platform/server.h"

namespace vk::runtime {

/// Told of every write that a backend carried out without an error: the transfers'
/// arrays, and the status code too (the observer picks by name).
struct WriteObserver {
  virtual ~WriteObserver() = default;
  virtual void PlcWritten(const std::string& name) = 0;
  virtual void ServerWritten(const std::string& name) = 0;
};

/// Told of the outcome of every call to the PLC (reads and writes) and to the server
/// (the data-access objects' calls and the status request): `failure` is null when it
/// returned, else the error it raised, which goes on to the caller.
struct CallObserver {
  virtual ~CallObserver() = default;
  virtual void PlcCall(const RuntimeError* failure) = 0;
  virtual void ServerCall(const RuntimeError* failure) = 0;
};

/// A server factory in front of another: the same objects, but every data-access
/// object tells `observer` of each SetValueWithTimeout that returned, and `calls`
/// (when given) of the outcome of every call. `inner`, `observer` and `calls` must
/// outlive it and the objects it made.
class CountingServerFactory : public OrviServerFactory {
 public:
  CountingServerFactory(OrviServerFactory& inner, WriteObserver& observer,
                        CallObserver* calls = nullptr)
      : inner_(inner), observer_(observer), calls_(calls) {}
  std::unique_ptr<OrviServerInstance> CreateInstance() override { return inner_.CreateInstance(); }
  std::unique_ptr<OrviServerRuntime> CreateRuntime() override;
  std::unique_ptr<OrviDataAccess> CreateDataAccess() override;

 private:
  OrviServerFactory& inner_;
  WriteObserver& observer_;
  CallObserver* calls_;
};

/// A PLC factory around `inner` whose objects tell `observer` of each WriteVariable
/// that returned, and `calls` (when given) of the outcome of every read and write.
/// `observer` and `calls` must outlive the objects.
std::function<std::unique_ptr<PlcVariables>()> CountingPlcFactory(
    std::function<std::unique_ptr<PlcVariables>()> inner, WriteObserver& observer,
    CallObserver* calls = nullptr);

}  // namespace vk::runtime
