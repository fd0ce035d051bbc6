#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/server.h"
#include "runtime/pair/pair_broker.h"
#include "runtime/pair/pair_gate.h"
#include "runtime/pair/role_machine.h"

namespace vk {
class Stamp;
}

namespace vk::runtime::pair {

/// Who the host is in its pair, and where the pair's facts lie.
struct PairSetup {
  std::string pair_id;
  std::string lease_topic;         // "PREFIX/pair/PAIR_ID/LEASE"
  std::string state_prefix;        // "PREFIX/host/": a host's STATE is state_prefix + id + "/STATE"
  std::string owner_variable;      // the PLC's owner register
  std::string heartbeat_variable;  // the PLC's heartbeat register
  MachineSettings machine;         // host_id among them
};

/// What the people who look are shown of the pair (the panel, the status page,
/// /stations, /metrics, /health).
struct PairStatus {
  std::string pair_id;
  std::string host_id;
  RoleStatus role;
  DateTime since = 0;     // when the role last changed, local time
  int64_t since_ms = 0;   // the same in milliseconds since 1970-01-01 UTC
  PairGate::Counts held;  // writes held back
  int demote_after_ms = 0;
};

/// Carries out the role machine's decisions for one host: reads the owner and heartbeat
/// registers every poll (through the PLC variables, so the process image of whichever
/// PLC protocol runs), hears the lease and the holder's STATE through the PairBroker,
/// opens and closes the write gate, writes the owner register for a claim, publishes
/// the lease, and makes the stations' full transfer at a take-over.
///
/// At a take-over each station's last FromPlc counters are taken from what the broker
/// holds on its FromPlc topics (the record the active host delivered last), not from
/// what this host's controls believe they delivered while their writes were held back:
/// so a record the other host read from the PLC but did not deliver goes out now, and
/// one it delivered does not go out twice. A station not connected then is put right
/// once it is, before its first data step.
///
/// UI thread only. The stamps, the broker and the gate must outlive it.
class PairDriver {
 public:
  struct Hooks {
    std::function<std::vector<Stamp*>()> stamps;            // the host's stations
    std::function<void()> beat;                             // one heartbeat now (the gate is open)
    std::function<int64_t()> steady_ms;                     // the machine's clock
    std::function<DateTime()> now;                          // local time, for since
    std::function<PlcVariables&()> plc;                     // empty: vk::Plc()
    std::function<void(const PairStatus& status)> changed;  // each change of role
    std::function<void(const std::string& line)> tell;      // a lease refused, in words
  };
  PairDriver(PairSetup setup, PairBroker& broker, PairGate& gate, Hooks hooks);
  ~PairDriver();
  PairDriver(const PairDriver&) = delete;
  PairDriver& operator=(const PairDriver&) = delete;

  /// Listens to the lease; call once, then Poll every setup.machine.poll_ms.
  void Start();
  void Poll();
  /// The program ends (RoleMachine::Leave); call before the stations terminate.
  void Leave();

  PairStatus status() const;
  const PairSetup& setup() const { return setup_; }

 private:
  void Heard(const std::string& topic, const std::string& payload);
  /// Tells once of another host with this host's id (its lease refreshed while this one
  /// stands by).
  void WatchOwnId(const Lease& lease);
  /// Carries out the machine's actions until it has none (one may lead to more).
  void Run();
  void Do(const Action& action);
  void FullTransfer();
  /// The stations whose FromPlc counters still wait for the broker's.
  void SyncPending();
  bool SyncFromPlcCounters(Stamp& stamp);
  PlcVariables& Plc();
  std::string StateTopic(const std::string& host) const;
  void TellChange();

  const PairSetup setup_;
  PairBroker& broker_;
  PairGate& gate_;
  Hooks hooks_;
  RoleMachine machine_;
  bool running_ = false;
  bool broker_up_ = false;
  std::set<const Stamp*> pending_;  // FromPlc counters to take from the broker
  std::string lease_fault_;         // the last lease payload refused, told once
  int64_t foreign_timestamp_ = 0;   // of the last lease in this host's name heard as standby
  bool told_own_id_ = false;
  Role told_role_ = Role::Standby;
  Why told_why_ = Why::Starting;
  DateTime since_ = 0;
};

}  // namespace vk::runtime::pair
