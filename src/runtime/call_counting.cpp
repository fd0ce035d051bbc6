/*
 * Puts wrappers around the server and PLC backends that pass the calls on and tell observers how
 * they went. The wrapped calls run through Watched, which hands the CallObserver null or the
 * RuntimeError and lets the error go on to the caller. A write that returned then also reaches the
 * WriteObserver, by name. The factories at the end make the wrappers, which own the inner objects
 * but only refer to the observers.
 */
#include "runtime/call_counting.h"

#include <type_traits>
#include <utility>

namespace vk::runtime {

namespace {

using Tell = void (CallObserver::*)(const RuntimeError*);

/// Runs `call` and tells `calls` how it went; the call's result or error goes on.
template <class F>
auto Watched(CallObserver* calls, Tell tell, F&& call) -> decltype(call()) {
  // Without an observer the call runs bare, so `tell` is never applied to a null object.
  if (calls == nullptr) return call();
  try {
    // A void result cannot be kept in a variable, so success needs a branch of its own to be told
    // after the call.
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      (calls->*tell)(nullptr);
    } else {
      auto result = call();
      (calls->*tell)(nullptr);
      return result;
    }
  } catch (const RuntimeError& e) {
    (calls->*tell)(&e);
    // Rethrows the same exception object, so the caller sees its full type. Exceptions other than
    // RuntimeError pass through without being told.
    throw;
  }
}

class CountingRuntime : public OrviServerRuntime {
 public:
  CountingRuntime(std::unique_ptr<OrviServerRuntime> inner, CallObserver* calls)
      : inner_(std::move(inner)), calls_(calls) {}
  void Start() override {
    Watched(calls_, &CallObserver::ServerCall, [&] { inner_->Start(); });
  }
  Value ErrorStatus(const std::string& station, int16_t timeout) override {
    return Watched(calls_, &CallObserver::ServerCall,
                   [&] { return inner_->ErrorStatus(station, timeout); });
  }

 private:
  std::unique_ptr<OrviServerRuntime> inner_;
  CallObserver* calls_;
};

// Unlike CountingRuntime this one is also made without a call observer, since writes must still be
// told; `calls_` may therefore be null.
class CountingDataAccess : public OrviDataAccess {
 public:
  CountingDataAccess(std::unique_ptr<OrviDataAccess> inner, WriteObserver& observer,
                     CallObserver* calls)
      : inner_(std::move(inner)), observer_(observer), calls_(calls) {}
  Value ReadWithTimeout(const std::string& name, int32_t timeout) override {
    return Watched(calls_, &CallObserver::ServerCall,
                   [&] { return inner_->ReadWithTimeout(name, timeout); });
  }
  void Connect() override {
    Watched(calls_, &CallObserver::ServerCall, [&] { inner_->Connect(); });
  }
  void Subscribe(const std::string& name) override {
    Watched(calls_, &CallObserver::ServerCall, [&] { inner_->Subscribe(name); });
  }
  void Unsubscribe(const std::string& name) override {
    Watched(calls_, &CallObserver::ServerCall, [&] { inner_->Unsubscribe(name); });
  }
  void SetValueWithTimeout(const std::string& name, int16_t timeout, const Value& value) override {
    Watched(calls_, &CallObserver::ServerCall,
            [&] { inner_->SetValueWithTimeout(name, timeout, value); });
    // An error leaves Watched as an exception and skips this line, so only writes that returned
    // are told, after their ServerCall.
    observer_.ServerWritten(name);
  }
  // The handler goes straight to the inner object: notifications do not pass through the wrapper,
  // and setting it is not told as a call.
  void SetNotifyHandler(std::function<void(const std::string& name)> handler) override {
    inner_->SetNotifyHandler(std::move(handler));
  }

 private:
  std::unique_ptr<OrviDataAccess> inner_;
  WriteObserver& observer_;
  CallObserver* calls_;
};

class CountingPlc : public PlcVariables {
 public:
  CountingPlc(std::unique_ptr<PlcVariables> inner, WriteObserver& observer, CallObserver* calls)
      : inner_(std::move(inner)), observer_(observer), calls_(calls) {}
  Value ReadVariable(const std::string& name) override {
    return Watched(calls_, &CallObserver::PlcCall, [&] { return inner_->ReadVariable(name); });
  }
  int16_t WriteVariable(const std::string& name, const Value& value) override {
    int16_t result =
        Watched(calls_, &CallObserver::PlcCall, [&] { return inner_->WriteVariable(name, value); });
    observer_.PlcWritten(name);
    return result;
  }
  // Resolving a name is not told as a PLC call, so neither its success nor its failure reaches the
  // observer.
  PlcHandle Resolve(const std::string& name) override { return inner_->Resolve(name); }
  Value Read(PlcHandle handle, const std::string& name) override {
    return Watched(calls_, &CallObserver::PlcCall, [&] { return inner_->Read(handle, name); });
  }
  int16_t Write(PlcHandle handle, const std::string& name, const Value& value) override {
    int16_t result =
        Watched(calls_, &CallObserver::PlcCall, [&] { return inner_->Write(handle, name, value); });
    // Told by name and not by handle, so the observer sees the same key as after WriteVariable.
    observer_.PlcWritten(name);
    return result;
  }

 private:
  std::unique_ptr<PlcVariables> inner_;
  WriteObserver& observer_;
  CallObserver* calls_;
};

}  // namespace

std::unique_ptr<OrviServerRuntime> CountingServerFactory::CreateRuntime() {
  std::unique_ptr<OrviServerRuntime> inner = inner_.CreateRuntime();
  // A runtime has only call outcomes to tell, so without a call observer the inner object is
  // returned unwrapped.
  if (!inner || calls_ == nullptr) return inner;
  return std::make_unique<CountingRuntime>(std::move(inner), calls_);
}

std::unique_ptr<OrviDataAccess> CountingServerFactory::CreateDataAccess() {
  std::unique_ptr<OrviDataAccess> inner = inner_.CreateDataAccess();
  if (!inner) return inner;
  return std::make_unique<CountingDataAccess>(std::move(inner), observer_, calls_);
}

std::function<std::unique_ptr<PlcVariables>()> CountingPlcFactory(
    std::function<std::unique_ptr<PlcVariables>()> inner, WriteObserver& observer,
    CallObserver* calls) {
  return [inner = std::move(inner), &observer, calls]() -> std::unique_ptr<PlcVariables> {
    std::unique_ptr<PlcVariables> plc = inner();
    // Null stays null: a wrapper around it would look like a working PLC and fail at its first
    // call.
    if (!plc) return plc;
    return std::make_unique<CountingPlc>(std::move(plc), observer, calls);
  };
}

}  // namespace vk::runtime
