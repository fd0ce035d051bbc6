/*
 * Wraps backend objects so that an observer learns the name of each write. The wrappers forward
 * calls unchanged and notify after the inner write has returned; an exception passes straight
 * through, and that write goes uncounted. The factories wrap each object as it is made, so callers
 * keep using the plain interfaces.
 */
#include "common/counting_backends.h"

#include <utility>

namespace vk::host {

namespace {

class CountingDataAccess : public OrviDataAccess {
 public:
  CountingDataAccess(std::unique_ptr<OrviDataAccess> inner, WriteObserver& observer)
      : inner_(std::move(inner)), observer_(observer) {}
  Value ReadWithTimeout(const std::string& name, int32_t timeout) override {
    return inner_->ReadWithTimeout(name, timeout);
  }
  void Connect() override { inner_->Connect(); }
  void Subscribe(const std::string& name) override { inner_->Subscribe(name); }
  void Unsubscribe(const std::string& name) override { inner_->Unsubscribe(name); }
  void SetValueWithTimeout(const std::string& name, int16_t timeout, const Value& value) override {
    inner_->SetValueWithTimeout(name, timeout, value);
    observer_.ServerWritten(name);
  }
  void SetNotifyHandler(std::function<void(const std::string& name)> handler) override {
    inner_->SetNotifyHandler(std::move(handler));
  }

 private:
  std::unique_ptr<OrviDataAccess> inner_;
  WriteObserver& observer_;
};

class CountingPlc : public PlcVariables {
 public:
  CountingPlc(std::unique_ptr<PlcVariables> inner, WriteObserver& observer)
      : inner_(std::move(inner)), observer_(observer) {}
  Value ReadVariable(const std::string& name) override { return inner_->ReadVariable(name); }
  int16_t WriteVariable(const std::string& name, const Value& value) override {
    int16_t result = inner_->WriteVariable(name, value);
    // Told after the inner call has returned; the result goes back to the caller unchanged.
    observer_.PlcWritten(name);
    return result;
  }

 private:
  std::unique_ptr<PlcVariables> inner_;
  WriteObserver& observer_;
};

}  // namespace

std::unique_ptr<OrviDataAccess> CountingServerFactory::CreateDataAccess() {
  std::unique_ptr<OrviDataAccess> inner = inner_.CreateDataAccess();
  // A null stays null: a wrapper around it would look valid to the caller and then call through a
  // null pointer.
  if (!inner) return inner;
  return std::make_unique<CountingDataAccess>(std::move(inner), observer_);
}

std::function<std::unique_ptr<PlcVariables>()> CountingPlcFactory(
    std::function<std::unique_ptr<PlcVariables>()> inner, WriteObserver& observer) {
  // The closure owns the inner factory but holds the observer by reference, and each call makes a
  // fresh object with its own wrapper.
  return [inner = std::move(inner), &observer]() -> std::unique_ptr<PlcVariables> {
    std::unique_ptr<PlcVariables> plc = inner();
    if (!plc) return plc;
    return std::make_unique<CountingPlc>(std::move(plc), observer);
  };
}

}  // namespace vk::host
