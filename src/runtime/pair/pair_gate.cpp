/*
 * Wraps the PLC variables and the server's data access so that reads pass straight through while
 * writes are first checked against the PLC's owner register. The wrappers keep no state of their
 * own beyond the object they wrap: the gate holds whether it is open, its epoch, and the counts of
 * writes held back. One write goes round the check, the claim of the owner register itself, marked
 * by a flag for just the length of that call.
 */
#include "runtime/pair/pair_gate.h"

#include "platform/environment.h"

namespace vk::runtime::pair {

namespace {

class GatedPlc : public PlcVariables {
 public:
  GatedPlc(std::unique_ptr<PlcVariables> inner, PairGate& gate)
      : inner_(std::move(inner)), gate_(gate) {}
  Value ReadVariable(const std::string& name) override { return inner_->ReadVariable(name); }
  int16_t WriteVariable(const std::string& name, const Value& value) override {
    if (!Passes(name)) return 0;
    return inner_->WriteVariable(name, value);
  }
  // The handles of the object behind: reads as fast as without the gate.
  PlcHandle Resolve(const std::string& name) override { return inner_->Resolve(name); }
  Value Read(PlcHandle handle, const std::string& name) override {
    return inner_->Read(handle, name);
  }
  int16_t Write(PlcHandle handle, const std::string& name, const Value& value) override {
    if (!Passes(name)) return 0;
    return inner_->Write(handle, name, value);
  }

 private:
  /// Whether a write of `name` goes on; one held back is counted.
  bool Passes(const std::string& name) {
    // The claim is tested first because the fence would refuse it while the gate is closed or the
    // register still shows another owner.
    if (gate_.Claiming(name)) return true;
    // Nobody but the claim writes the owner register.
    if (name != gate_.owner_variable() && gate_.Fence(*inner_)) return true;
    gate_.HeldPlc();
    return false;
  }

  std::unique_ptr<PlcVariables> inner_;
  PairGate& gate_;
};

class GatedDataAccess : public OrviDataAccess {
 public:
  GatedDataAccess(std::unique_ptr<OrviDataAccess> inner, PairGate& gate)
      : inner_(std::move(inner)), gate_(gate) {}
  Value ReadWithTimeout(const std::string& name, int32_t timeout) override {
    return inner_->ReadWithTimeout(name, timeout);
  }
  void Connect() override { inner_->Connect(); }
  void Subscribe(const std::string& name) override { inner_->Subscribe(name); }
  void Unsubscribe(const std::string& name) override { inner_->Unsubscribe(name); }
  void SetValueWithTimeout(const std::string& name, int16_t timeout, const Value& value) override {
    // A FromPlc record goes out only from the host the PLC names, so after a switch-over
    // the host that was active and resumes (a freeze) sends nothing twice.
    if (gate_.Fence(gate_.server_plc ? gate_.server_plc() : vk::Plc())) {
      inner_->SetValueWithTimeout(name, timeout, value);
      return;
    }
    gate_.HeldServer();
  }
  void SetNotifyHandler(std::function<void(const std::string& name)> handler) override {
    inner_->SetNotifyHandler(std::move(handler));
  }

 private:
  std::unique_ptr<OrviDataAccess> inner_;
  PairGate& gate_;
};

// Only data access can write FromPlc records, so instances and runtimes are handed on unwrapped.
class GatedServer : public OrviServerFactory {
 public:
  GatedServer(OrviServerFactory& inner, PairGate& gate) : inner_(inner), gate_(gate) {}
  std::unique_ptr<OrviServerInstance> CreateInstance() override { return inner_.CreateInstance(); }
  std::unique_ptr<OrviServerRuntime> CreateRuntime() override { return inner_.CreateRuntime(); }
  std::unique_ptr<OrviDataAccess> CreateDataAccess() override {
    std::unique_ptr<OrviDataAccess> inner = inner_.CreateDataAccess();
    // A null stays null, so the caller can still see that nothing was made.
    if (!inner) return inner;
    return std::make_unique<GatedDataAccess>(std::move(inner), gate_);
  }

 private:
  OrviServerFactory& inner_;
  PairGate& gate_;
};

}  // namespace

bool PairGate::Fence(PlcVariables& plc) {
  // A closed gate answers without a read, so a standby's writes cannot raise here.
  if (!open_) return false;
  // The mask makes a register read as signed 16-bit comparable with the epoch: -15536 becomes
  // 50000.
  const int owner = plc.ReadVariable(owner_).ToInt32() & 0xFFFF;
  if (!open_) return false;  // closed meanwhile (nothing runs inside a read today)
  if (owner == epoch_) return true;
  // The gate closes before the callback, so any write the callback leads to already finds it
  // closed. A cleared register, 0, counts as foreign to any other epoch.
  open_ = false;
  if (on_foreign) on_foreign(owner);
  return false;
}

void PairGate::WriteOwner(PlcVariables& plc, int epoch) {
  // The plc passed in may itself be gated, and this flag is what lets the write through. It is
  // taken back on a raise as well, or later writes of the register would pass unchecked.
  claiming_ = true;
  try {
    plc.WriteVariable(owner_, Value::Int32(epoch & 0xFFFF));
  } catch (...) {
    claiming_ = false;
    throw;
  }
  claiming_ = false;
}

std::function<std::unique_ptr<PlcVariables>()> PairGate::Plc(
    std::function<std::unique_ptr<PlcVariables>()> inner) {
  // The returned factory keeps a pointer to this gate, so the gate must outlive the factory too.
  return [this, inner = std::move(inner)]() -> std::unique_ptr<PlcVariables> {
    std::unique_ptr<PlcVariables> plc = inner ? inner() : nullptr;
    if (!plc) return plc;
    return std::make_unique<GatedPlc>(std::move(plc), *this);
  };
}

std::unique_ptr<OrviServerFactory> PairGate::Server(OrviServerFactory& inner) {
  return std::make_unique<GatedServer>(inner, *this);
}

}  // namespace vk::runtime::pair
