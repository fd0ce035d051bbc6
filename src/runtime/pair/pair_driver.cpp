/*
 * Connects one host's role machine to the world: broker messages, register reads, foreign owners
 * and the clock go in as events, and the actions the machine queues come out and are carried out
 * on the gate, the broker, the PLC and the stations. Each entry point feeds its event first and
 * then runs the queue until it is empty, after which a change of role is told. At a take-over the
 * stations' FromPlc counters are replaced by those of the broker's records; stations that cannot
 * be read yet stay in a pending set that each poll tries again.
 */
#include "runtime/pair/pair_driver.h"

#include <utility>

#include "control/stamp.h"
#include "platform/environment.h"
#include "platform/runtime_error.h"

namespace vk::runtime::pair {

// The machine is built from setup_ and hooks_ after both were moved into place, so these members
// must stay declared before machine_. hooks_.steady_ms is called without a test and must be set;
// the other hooks may be empty.
PairDriver::PairDriver(PairSetup setup, PairBroker& broker, PairGate& gate, Hooks hooks)
    : setup_(std::move(setup)),
      broker_(broker),
      gate_(gate),
      hooks_(std::move(hooks)),
      machine_(setup_.machine, hooks_.steady_ms()) {
  since_ = hooks_.now ? hooks_.now() : 0;
  broker_.heard = [this](const std::string& topic, const std::string& payload) {
    Heard(topic, payload);
  };
  gate_.on_foreign = [this](int owner) {
    machine_.ForeignOwner(owner, hooks_.steady_ms());
    Run();
  };
}

// Both callbacks capture this, and the broker and the gate outlive the driver, so they must not
// keep them.
PairDriver::~PairDriver() {
  broker_.heard = nullptr;
  gate_.on_foreign = nullptr;
}

PlcVariables& PairDriver::Plc() { return hooks_.plc ? hooks_.plc() : vk::Plc(); }

std::string PairDriver::StateTopic(const std::string& host) const {
  return setup_.state_prefix + host + "/STATE";
}

void PairDriver::Start() { broker_.Listen(setup_.lease_topic); }

void PairDriver::Poll() {
  const int64_t now = hooks_.steady_ms();
  const bool up = broker_.up();
  // Only a change of the connection is reported; broker_up_ starts false, so a connection already
  // up is reported at the first poll.
  if (up != broker_up_) {
    broker_up_ = up;
    machine_.BrokerUp(up, now);
  }
  // Both registers are read before the machine hears of either: if one read raises, the whole PLC
  // read counts as failed and no half result is used.
  try {
    PlcVariables& plc = Plc();
    const int owner = plc.ReadVariable(setup_.owner_variable).ToInt32();
    const int beat = plc.ReadVariable(setup_.heartbeat_variable).ToInt32();
    machine_.PlcRead(true, owner, beat, now);
  } catch (const RuntimeError&) {
    machine_.PlcRead(false, 0, 0, now);  // the stations' own calls tell of it
  }
  // The tick comes after the fresh facts, so what falls due by time is judged on this poll's
  // connection and registers.
  machine_.Tick(now);
  Run();
  SyncPending();
}

void PairDriver::Leave() {
  machine_.Leave(hooks_.steady_ms());
  Run();
}

void PairDriver::Heard(const std::string& topic, const std::string& payload) {
  const int64_t now = hooks_.steady_ms();
  if (topic == setup_.lease_topic) {
    // An empty payload clears a retained topic, so the machine hears that there is no lease,
    // unlike a malformed one, which it does not hear of at all.
    if (payload.empty()) {
      machine_.LeaseHeard(std::nullopt, now);
    } else {
      std::string fault;
      std::optional<Lease> lease = ParseLease(payload, fault);
      if (!lease) {
        // Not ours: nothing to decide on. Told once per kind of fault.
        if (fault != lease_fault_ && hooks_.tell) hooks_.tell("pair: " + topic + ": " + fault);
        lease_fault_ = fault;
        return;
      }
      // Forgetting the fault lets the same one be told again if it returns after a good lease.
      lease_fault_.clear();
      WatchOwnId(*lease);
      machine_.LeaseHeard(lease, now);
    }
  } else if (topic.size() > setup_.state_prefix.size() + 6 &&
             topic.compare(0, setup_.state_prefix.size(), setup_.state_prefix) == 0 &&
             topic.compare(topic.size() - 6, 6, "/STATE") == 0) {
    // The 6 is the length of "/STATE". With the prefix "PREFIX/host/", the topic
    // "PREFIX/host/line-7a/STATE" gives "line-7a"; the strict size test above rules out an empty
    // host.
    const std::string host =
        topic.substr(setup_.state_prefix.size(), topic.size() - setup_.state_prefix.size() - 6);
    if (std::optional<HostState> state = ParseHostState(payload)) {
      machine_.StateHeard(host, *state, now);
    }
  }
  Run();
}

void PairDriver::WatchOwnId(const Lease& lease) {
  // A lease in this host's name that it did not publish, again and again: another host
  // runs with the same HostId, and the two would take each other's lease for their own.
  if (machine_.role() == Role::Active) {
    foreign_timestamp_ = 0;  // its own
    return;
  }
  // One lease in this name proves nothing, as it may be the retained one this host published
  // earlier. It takes a second with another timestamp: 1000 is remembered, 1000 again is ignored,
  // 2000 is told. Zero stands for none heard yet.
  if (lease.holder != setup_.machine.host_id || lease.timestamp == foreign_timestamp_) return;
  const bool again = foreign_timestamp_ != 0;
  foreign_timestamp_ = lease.timestamp;
  if (!again || told_own_id_ || !hooks_.tell) return;
  told_own_id_ = true;
  hooks_.tell("pair: another host publishes the lease of " + setup_.lease_topic + " as " +
              lease.holder + ": give each host of the pair its own [Mqtt] HostId");
}

void PairDriver::Run() {
  if (running_) return;  // the loop below takes what a nested call added
  running_ = true;
  for (;;) {
    // Doing an action can feed the machine again, as OwnerWritten does after a claim, so the queue
    // is taken anew until it comes back empty. The role is told only after that, once the actions
    // are done.
    std::vector<Action> actions = machine_.TakeActions();
    if (actions.empty()) break;
    for (const Action& a : actions) Do(a);
  }
  running_ = false;
  TellChange();
}

void PairDriver::Do(const Action& action) {
  switch (action.kind) {
    case Action::Kind::WriteOwner: {
      bool ok = true;
      try {
        gate_.WriteOwner(Plc(), action.epoch);
      } catch (const RuntimeError&) {
        // A failed claim is not raised further; the machine gets it as the outcome and decides
        // what follows.
        ok = false;
      }
      machine_.OwnerWritten(ok, hooks_.steady_ms());
      break;
    }
    case Action::Kind::PublishLease: {
      Lease lease = action.lease;
      // The time is set here, at publication, so a refreshed lease carries a new timestamp even
      // when holder and epoch stay the same.
      lease.timestamp = hooks_.now ? UnixMs(hooks_.now()) : 0;
      try {
        broker_.Publish(setup_.lease_topic, LeasePayload(lease), true);
      } catch (const RuntimeError&) {
        // Not connected: the lease goes again with the next refresh once it is.
      }
      break;
    }
    case Action::Kind::Listen:
      broker_.Listen(StateTopic(action.host));
      break;
    case Action::Kind::StopListening:
      broker_.StopListening(StateTopic(action.host));
      break;
    case Action::Kind::OpenGate:
      // The gate opens before the beat, since a heartbeat written through a closed gate would be
      // held back.
      gate_.Open(action.epoch);
      if (hooks_.beat) hooks_.beat();
      break;
    case Action::Kind::CloseGate:
      gate_.Close();
      break;
    case Action::Kind::StatusFour:
      if (!hooks_.stamps) break;
      for (Stamp* s : hooks_.stamps()) {
        if (s->InterfaceState.StatusVariable.empty()) continue;
        // Each station has its own try, so one failed write does not keep the status from the
        // stations after it.
        try {
          Plc().WriteVariable(s->InterfaceState.StatusVariable, Value::Int16(4));
        } catch (const RuntimeError&) {
        }
      }
      break;
    case Action::Kind::FullTransfer:
      FullTransfer();
      break;
    case Action::Kind::ForgetDelivered:
      broker_.ForgetDelivered();
      break;
  }
}

// The order matters: stations are marked pending and flagged, then the counters are fetched, and
// only then do the timers run, so a station synchronized at once compares against the broker's
// record in its data step.
void PairDriver::FullTransfer() {
  if (!hooks_.stamps) return;
  std::vector<Stamp*> stamps = hooks_.stamps();
  for (Stamp* s : stamps) {
    pending_.insert(s);
    // Steps 10, 20 and 40 make it anyway when they come to the data step.
    if (s->InterfaceState.Step == 30) s->InterfaceState.FullTransfer = true;
  }
  SyncPending();
  // The data step at once rather than within the second: the line waits for it.
  for (Stamp* s : stamps) {
    if (s->InterfaceState.Step == 30 && !s->InterfaceState.Terminating && !s->connecting()) {
      s->Timer_Timer();
    }
  }
}

void PairDriver::SyncPending() {
  if (pending_.empty() || !hooks_.stamps) return;
  // A host that is no longer active drops the whole set; the next take-over fills it again.
  if (machine_.role() != Role::Active) {
    pending_.clear();
    return;
  }
  // The set is rebuilt from the current stations, so one that has left the list drops out. The
  // stored pointers are only compared, never followed.
  std::set<const Stamp*> still;
  for (Stamp* s : hooks_.stamps()) {
    if (pending_.count(s) != 0 && !SyncFromPlcCounters(*s)) still.insert(s);
  }
  pending_ = std::move(still);
}

bool PairDriver::SyncFromPlcCounters(Stamp& stamp) {
  InterfaceStateRecord& r = stamp.InterfaceState;
  // False means not yet, and the station stays pending.
  if (!r.Connected || !stamp.Orvi_ObjDataAccess || r.DataPointCount < 1) return false;
  try {
    for (int i = 1; i <= r.DataPointCount; ++i) {
      DataPointEntry& e = stamp.DataPoints(i);
      // The PLC's counter is read only for its kind, which tells how to read the record; the value
      // kept comes from the broker's record. Elements 2 and 5 give 2 for a 16-bit counter,
      // otherwise 2 * 65536 + 5 = 131077. A failure midway leaves earlier points set, and the
      // retry starts again from point 1.
      const Value counter = Plc().ReadVariable(e.FromPlcCounterName);
      const Value record = stamp.Orvi_ObjDataAccess->ReadWithTimeout(e.FromPlcServerName, 0);
      // The counter the record carries, as the control compares them: a 16-bit counter
      // in element 0, any other as element 0 times 65536 plus element 1.
      if (!record.IsArray() || record.Count() < 2) return false;
      r.LastFromPlcCounter(i) = counter.kind() == Value::Kind::Int16
                                    ? record.NumberAt(0)
                                    : record.NumberAt(0) * 65536.0 + record.NumberAt(1);
    }
  } catch (const RuntimeError&) {
    return false;  // tried again at the next poll
  }
  return true;
}

void PairDriver::TellChange() {
  const RoleStatus& s = machine_.status();
  // A claim is a passing state and is not told; the role it ends in is.
  if (s.role == Role::Claiming) return;
  // A new reason under the same role counts as a change too and restarts since_. The told values
  // begin as Standby and Starting, so that first state is not announced.
  if (s.role == told_role_ && s.why == told_why_) return;
  told_role_ = s.role;
  told_why_ = s.why;
  since_ = hooks_.now ? hooks_.now() : 0;
  if (hooks_.changed) hooks_.changed(status());
}

PairStatus PairDriver::status() const {
  PairStatus out;
  out.pair_id = setup_.pair_id;
  out.host_id = setup_.machine.host_id;
  out.role = machine_.status();
  out.since = since_;
  out.since_ms = UnixMs(since_);
  out.held = gate_.counts();
  out.demote_after_ms = setup_.machine.demote_after_ms;
  return out;
}

}  // namespace vk::runtime::pair
