#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/server.h"

namespace vk::runtime::pair {

/// The write gate of a host of a pair, in front of the PLC and the server as the
/// call watching is (Wrap): the Stamps run on as ever, their reads reach the backends,
/// but nothing they write goes on unless the gate is open and the PLC's owner register,
/// read through the process image (so at most its age old), shows the gate's epoch.
/// A write held back returns as if it was done, so a standby's controls go on believing
/// they delivered; what that makes them believe is put right at a take-over (the full
/// transfer, and the FromPlc counters from the broker). A read of another owner closes
/// the gate at once and is told (on_foreign); a read that fails raises, as the write
/// would have.
///
/// The PLC writes held back are the PLC variables' (status codes, records to the PLC);
/// the server writes are the data-access objects' SetValueWithTimeout (the FromPlc
/// records). UI thread only; it must outlive the objects it made.
class PairGate {
 public:
  explicit PairGate(std::string owner_variable) : owner_(std::move(owner_variable)) {}
  PairGate(const PairGate&) = delete;
  PairGate& operator=(const PairGate&) = delete;

  void Open(int epoch) {
    epoch_ = epoch & 0xFFFF;
    open_ = true;
  }
  void Close() { open_ = false; }
  bool open() const { return open_; }
  int epoch() const { return epoch_; }
  const std::string& owner_variable() const { return owner_; }

  /// Whether a write may go on now: the gate is open and the owner register, read
  /// through `plc`, shows the epoch. Closes the gate and tells on_foreign when it shows
  /// another; raises what the read raises.
  bool Fence(PlcVariables& plc);
  /// Writes `epoch` into the owner register through `plc`, past the gate: the claim.
  void WriteOwner(PlcVariables& plc, int epoch);

  /// The PLC factory `inner` behind the gate.
  std::function<std::unique_ptr<PlcVariables>()> Plc(
      std::function<std::unique_ptr<PlcVariables>()> inner);
  /// A server factory behind the gate, in front of `inner` (which must outlive it).
  std::unique_ptr<OrviServerFactory> Server(OrviServerFactory& inner);

  /// Told of the owner the gate read when it closed itself.
  std::function<void(int owner)> on_foreign;
  /// The PLC variables the server side's fence reads the owner through; empty: the
  /// thread's (vk::Plc()).
  std::function<PlcVariables&()> server_plc;

  struct Counts {
    int64_t plc_held = 0;     // PLC writes held back
    int64_t server_held = 0;  // server writes held back
  };
  const Counts& counts() const { return counts_; }
  void HeldPlc() { ++counts_.plc_held; }
  void HeldServer() { ++counts_.server_held; }
  /// Whether `name` is the owner register, and a write of it is the claim's own.
  bool Claiming(const std::string& name) const { return claiming_ && name == owner_; }

 private:
  const std::string owner_;
  bool open_ = false;
  int epoch_ = 0;
  bool claiming_ = false;
  Counts counts_;
};

}  // namespace vk::runtime::pair
