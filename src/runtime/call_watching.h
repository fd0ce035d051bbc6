#pragma once

#include <functional>
#include <memory>

#include "platform/server.h"
#include "platform/services.h"
#include "runtime/alarm_keeper.h"
#include "runtime/call_counting.h"

namespace vk::runtime {

/// Puts counting in front of the backends a host installs: the outcome of every call
/// to the PLC and to the server reaches the alarm keeper, so the connection alarms
/// rise and clear, and every write that took effect reaches the write observer, if
/// there is one. The keeper must outlive it; so must the objects the wrappers made,
/// and Env() must not hold its wrapper when it goes.
class CallWatching {
 public:
  explicit CallWatching(AlarmKeeper& keeper) : calls_(keeper) {}
  CallWatching(const CallWatching&) = delete;
  CallWatching& operator=(const CallWatching&) = delete;

  /// Whether Wrap has run: every backend installed from then on is to be wrapped.
  bool watching() const { return watching_; }
  /// Also tells `observer` of every write; it must outlive this.
  void Observe(WriteObserver& observer) { calls_.writes = &observer; }
  /// Installs the wrappers into Env(): around `server` and `plc_factory`, the
  /// backends as installed. A PLC object made before is released (it would not be
  /// watched).
  void Wrap(OrviServerFactory& server,
            const std::function<std::unique_ptr<PlcVariables>()>& plc_factory);
  /// Whether `server` is this one's wrapper.
  bool Owns(const OrviServerFactory* server) const {
    return server != nullptr && server == counting_server_.get();
  }

 private:
  /// Tells the keeper of the calls' outcomes and the write observer of the writes.
  struct Calls : CallObserver, WriteObserver {
    explicit Calls(AlarmKeeper& k) : keeper(k) {}
    void PlcCall(const RuntimeError* failure) override { keeper.PlcCall(failure); }
    void ServerCall(const RuntimeError* failure) override { keeper.ServerCall(failure); }
    void PlcWritten(const std::string& name) override {
      if (writes) writes->PlcWritten(name);
    }
    void ServerWritten(const std::string& name) override {
      if (writes) writes->ServerWritten(name);
    }
    AlarmKeeper& keeper;
    WriteObserver* writes = nullptr;
  };

  Calls calls_;
  std::unique_ptr<CountingServerFactory> counting_server_;
  bool watching_ = false;
};

}  // namespace vk::runtime
