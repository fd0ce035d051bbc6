#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/pair/lease.h"

namespace vk::runtime::pair {

// The decisions of one host of a hot-standby pair, apart from every toolkit, broker and
// PLC: it is fed what the host hears (the lease and the holder's STATE from the broker,
// the owner and heartbeat registers from the PLC's process image, its own connections)
// with the time, and it answers with actions for the host to carry out. Times are
// milliseconds of a steady clock the caller chooses, so a test fixes them.
//
// The PLC is the arbiter: a host writes nothing unless the owner register shows its own
// epoch (the write gate checks that at every write; this machine opens and closes it).
// The lease on the broker says who holds the line and lets the standby tell a live
// holder from one that is gone; the heartbeat register tells whether the holder still
// writes the PLC.

enum class Role : uint8_t {
  Standby,   // warm and silent: reads everything, writes nothing
  Claiming,  // wrote its epoch into the owner register, waits to read it back
  Active,    // holds the line: writes the PLC and the broker
};
const char* RoleName(Role role);  // "standby", "claiming", "active"

/// Why the role is what it is, for the people who look (PairWords) and for the tests.
enum class Why : uint8_t {
  Starting,       // standby since the start
  HolderOffline,  // took over: the holder's STATE went offline (its will)
  HandedOver,     // took over: the holder handed the lease back
  HolderSilent,   // took over: the holder's heartbeat and its lease stood still
  NoHolder,       // took over: nobody held the lease
  FormerHolder,   // took over: the lease was this host's, from an earlier run or role
  OwnerCleared,   // took over again: the PLC's owner register read 0 (its registers lost)
  TieWon,         // took over again: two hosts took over at once, this one's id is lower
  OtherOwner,     // stood by: the owner register shows another epoch
  OtherLease,     // stood by: another host holds a newer lease, or won a tie
  BrokerCut,      // stood by: cut from the broker longer than DemoteAfterMs
  PlcCut,         // stood by (and handed over): cut from the PLC longer than DemoteAfterMs
  ClaimFailed,    // stood by: the owner register did not read back this host's epoch
  Stopping,       // stood by for good: the program ends, the line handed over
};

struct MachineSettings {
  std::string host_id;
  /// Without the holder's will: how long its heartbeat and its lease must both have
  /// stood still before the standby takes over.
  int take_over_after_ms = 3000;
  /// How long the active host may be cut from the broker or from the PLC before it
  /// stands by.
  int demote_after_ms = 20000;
  int beat_ms = 1000;          // the heartbeat's period
  int image_max_age_ms = 200;  // how old a read of the process image may be
  int poll_ms = 100;           // how often the host reads the two registers
  int refresh_ms = 1000;       // how often the active host publishes its lease again
};

/// What the host is to do, in the order given.
struct Action {
  enum class Kind : uint8_t {
    WriteOwner,       // write `epoch` into the owner register (the claim), then tell
                      // OwnerWritten
    PublishLease,     // publish `lease` (its timestamp the host's clock), retained, QoS 1
    Listen,           // hear the STATE of `host` from now on (retained and live)
    StopListening,    // no longer
    OpenGate,         // writes may go to the PLC and the broker under `epoch`; the
                      // heartbeat starts at once
    CloseGate,        // nothing goes to the PLC or the broker any more; no heartbeat
    StatusFour,       // status code 4 to every station's PLC status, once (gate still open)
    FullTransfer,     // every station's full transfer, as after a reconnection, its last
                      // FromPlc counters taken from what the broker holds
    ForgetDelivered,  // the records this host delivered are no longer its to put back
  };
  Kind kind;
  int epoch = 0;
  Lease lease;
  std::string host;
  bool operator==(const Action&) const = default;
};

/// What the machine says of itself.
struct RoleStatus {
  Role role = Role::Standby;
  Why why = Why::Starting;
  int64_t since = 0;     // steady ms of the last change of role
  int epoch = 0;         // the active host's epoch as known here (0: none)
  std::string holder;    // the active host as known here ("" none)
  std::string other;     // the host `why` names, where it names one
  int switch_overs = 0;  // take-overs by this host
};

class RoleMachine {
 public:
  RoleMachine(MachineSettings settings, int64_t now);

  /// The host's own broker connection went up or down.
  void BrokerUp(bool up, int64_t now);
  /// A message on the lease topic; nothing for one that emptied it or that is no lease.
  void LeaseHeard(const std::optional<Lease>& lease, int64_t now);
  /// A message on the STATE topic of `host`.
  void StateHeard(const std::string& host, const HostState& state, int64_t now);
  /// A read of the owner and heartbeat registers (through the process image, so at most
  /// image_max_age_ms old); `ok` false when the PLC did not answer.
  void PlcRead(bool ok, int owner, int heartbeat, int64_t now);
  /// The outcome of a WriteOwner.
  void OwnerWritten(bool ok, int64_t now);
  /// The write gate read another owner at a write (it closed itself).
  void ForeignOwner(int owner, int64_t now);
  /// Time passed.
  void Tick(int64_t now);
  /// The program ends: an active host hands the line over (the gate closes, the lease
  /// is handed back, so its stations' last status writes are held back and the standby
  /// takes over at once); from now on the host never takes over.
  void Leave(int64_t now);

  /// The actions since the last call, in order.
  std::vector<Action> TakeActions();
  const RoleStatus& status() const { return status_; }
  Role role() const { return status_.role; }
  const MachineSettings& settings() const { return settings_; }

 private:
  /// Every input first: after a gap in the host's own time (it was frozen, or its loop
  /// stood), nothing was watched meanwhile, so every stillness is looked at anew.
  void Observe(int64_t now);
  void Evaluate(int64_t now);
  /// Whether a standby may take over now, and why.
  bool MayTakeOver(int64_t now, Why& why) const;
  void Claim(Why why, int base, int64_t now);
  void BecomeActive(int64_t now);
  /// To standby from Claiming or Active.
  void StandBy(Why why, const std::string& other, int64_t now);
  /// The owner register read `owner` while active.
  void OwnerSeen(int owner, int64_t now);
  void ActiveLease(const Lease& lease, int64_t now);
  void SetHolder(const std::string& holder);
  void Emit(Action::Kind kind, int epoch = 0, Lease lease = {}, std::string host = {});
  void PublishOwnLease(int64_t now);
  bool PlcCurrent(int64_t now) const;

  const MachineSettings settings_;
  RoleStatus status_;
  std::vector<Action> actions_;

  int64_t seen_at_ = 0;  // the last input

  // The broker.
  bool broker_up_ = false;
  int64_t echo_at_ = 0;       // the active host's own lease last heard back
  int64_t refreshed_at_ = 0;  // its lease last published
  std::optional<Lease> lease_;
  int64_t lease_heard_at_ = 0;  // any message on the lease topic (the start before one)
  std::string holder_;          // the lease's holder, whose STATE is heard
  int64_t holder_online_ts_ = 0;
  bool holder_online_ = false;
  std::optional<int64_t> gone_at_;  // the holder's will or hand-back, heard at

  // The PLC.
  bool plc_ok_ = false;
  int64_t plc_ok_at_ = 0;
  int owner_ = 0;
  bool beat_seen_ = false;
  int beat_ = 0;
  int64_t beat_changed_at_ = 0;  // the read that first showed the heartbeat's value

  // A claim under way.
  int claim_epoch_ = 0;
  Why claim_why_ = Why::Starting;
  std::string claim_other_;
  bool reclaim_ = false;  // the claim began while active (the PLC lost its owner, a tie)
  int64_t claim_started_ = 0;
  std::optional<int64_t> written_at_;
  int64_t no_claim_before_ = 0;  // after a claim that did not hold: the other host's turn
  bool leaving_ = false;
};

}  // namespace vk::runtime::pair
