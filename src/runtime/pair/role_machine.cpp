#include "runtime/pair/role_machine.h"

#include <algorithm>
#include <utility>

namespace vk::runtime::pair {

const char* RoleName(Role role) {
  switch (role) {
    case Role::Active:
      return "active";
    case Role::Claiming:
      return "claiming";
    case Role::Standby:
      break;
  }
  return "standby";
}

RoleMachine::RoleMachine(MachineSettings settings, int64_t now) : settings_(std::move(settings)) {
  status_.since = now;
  seen_at_ = now;
  lease_heard_at_ = now;  // the lease, if there is one, comes with the subscription
}

void RoleMachine::Emit(Action::Kind kind, int epoch, Lease lease, std::string host) {
  actions_.push_back(Action{kind, epoch, std::move(lease), std::move(host)});
}

std::vector<Action> RoleMachine::TakeActions() { return std::exchange(actions_, {}); }

void RoleMachine::Observe(int64_t now) {
  if (now - seen_at_ > std::max(1000, 5 * settings_.poll_ms)) {
    // A heartbeat that reads as before may have moved on and back meanwhile; a lease
    // may have come and gone; the broker and the PLC were not asked. Nothing counts as
    // still or cut from before the gap: the reads after it decide.
    beat_changed_at_ = now;
    lease_heard_at_ = now;
    echo_at_ = std::max(echo_at_, now);
    plc_ok_at_ = std::max(plc_ok_at_, now);
    plc_ok_ = false;
  }
  seen_at_ = now;
}

bool RoleMachine::PlcCurrent(int64_t now) const {
  return plc_ok_ && now - plc_ok_at_ <= 3 * settings_.poll_ms + 50;
}

void RoleMachine::BrokerUp(bool up, int64_t now) {
  Observe(now);
  broker_up_ = up;
  if (up && status_.role == Role::Active) PublishOwnLease(now);
  Evaluate(now);
}

void RoleMachine::LeaseHeard(const std::optional<Lease>& lease, int64_t now) {
  Observe(now);
  lease_heard_at_ = now;
  if (status_.role == Role::Active) {
    if (lease) {
      ActiveLease(*lease, now);
    } else {
      PublishOwnLease(now);  // the topic emptied: the line is still ours
    }
    Evaluate(now);
    return;
  }
  lease_ = lease;
  SetHolder(lease ? lease->holder : "");
  if (lease && lease->holder.empty() && !gone_at_) gone_at_ = now;  // handed back
  const std::string& me = settings_.host_id;
  status_.holder = holder_ == me ? "" : holder_;  // a lease of ours from before: nobody now
  status_.epoch = lease ? lease->epoch : 0;
  if (status_.role == Role::Claiming && lease && !lease->holder.empty() && lease->holder != me) {
    if (NewerEpoch(lease->epoch, claim_epoch_)) {
      StandBy(Why::OtherLease, lease->holder, now);
    } else if (lease->epoch == claim_epoch_) {
      // Two claims of one epoch: the lower host id keeps it, the other claims no more;
      // the lower one writes a newer epoch, so the other's fence closes whatever it heard.
      if (lease->holder < me) {
        StandBy(Why::OtherLease, lease->holder, now);
      } else {
        Claim(Why::TieWon, claim_epoch_, now);
      }
    }
  }
  Evaluate(now);
}

void RoleMachine::ActiveLease(const Lease& lease, int64_t now) {
  const std::string& me = settings_.host_id;
  if (lease.holder == me && lease.epoch == status_.epoch) {
    echo_at_ = now;  // the broker carries our lease
    return;
  }
  if (lease.holder.empty() || lease.holder == me) {
    PublishOwnLease(now);  // an older lease of ours, or an old hand-back: ours goes back
    return;
  }
  const bool newer = NewerEpoch(lease.epoch, status_.epoch);
  if (newer || (lease.epoch == status_.epoch && lease.holder < me)) {
    lease_ = lease;
    StandBy(Why::OtherLease, lease.holder, now);
    SetHolder(lease.holder);
    status_.holder = lease.holder;
    status_.epoch = lease.epoch;
    return;
  }
  if (lease.epoch == status_.epoch) {
    // A tie after both took over at once: ours (the lower id) goes on under a newer
    // epoch, which the other reads at its next write.
    Emit(Action::Kind::CloseGate);
    Claim(Why::TieWon, status_.epoch, now);
    return;
  }
  PublishOwnLease(now);  // an older lease (a broker's stale copy)
}

void RoleMachine::StateHeard(const std::string& host, const HostState& state, int64_t now) {
  Observe(now);
  if (host != holder_ || status_.role == Role::Active) return;
  if (state.online) {
    if (!holder_online_ || state.timestamp > holder_online_ts_) {
      holder_online_ts_ = state.timestamp;
      holder_online_ = true;
      gone_at_.reset();  // a session newer than the one that ended
    }
  } else if (state.timestamp >= holder_online_ts_) {
    // Its will or its goodbye, of its latest session (a late will of an earlier
    // session has an older timestamp and is no news).
    holder_online_ = false;
    if (!gone_at_) gone_at_ = now;
  }
  Evaluate(now);
}

void RoleMachine::PlcRead(bool ok, int owner, int heartbeat, int64_t now) {
  Observe(now);
  if (!ok) {
    plc_ok_ = false;
    Evaluate(now);
    return;
  }
  plc_ok_ = true;
  plc_ok_at_ = now;
  owner_ = owner & 0xFFFF;
  if (!beat_seen_ || heartbeat != beat_) {
    beat_seen_ = true;
    beat_ = heartbeat;
    beat_changed_at_ = now;
  }
  if (status_.role == Role::Claiming && written_at_ &&
      now - *written_at_ > settings_.image_max_age_ms) {
    // Read after the write and younger than the image's age: what the PLC holds now.
    if (owner_ == claim_epoch_) {
      BecomeActive(now);
    } else {
      status_.epoch = owner_;
      StandBy(Why::ClaimFailed, "", now);
    }
  } else if (status_.role == Role::Active) {
    OwnerSeen(owner_, now);
  }
  Evaluate(now);
}

void RoleMachine::OwnerWritten(bool ok, int64_t now) {
  Observe(now);
  if (status_.role != Role::Claiming) return;
  if (!ok) {
    StandBy(Why::ClaimFailed, "", now);
    return;
  }
  written_at_ = now;
}

void RoleMachine::ForeignOwner(int owner, int64_t now) {
  Observe(now);
  if (status_.role == Role::Active) OwnerSeen(owner & 0xFFFF, now);
  Evaluate(now);
}

void RoleMachine::OwnerSeen(int owner, int64_t now) {
  if (owner == status_.epoch) return;
  if (owner == 0) {
    // The PLC lost its registers (a cold start): nobody else holds them, so this host
    // claims them again at once.
    Emit(Action::Kind::CloseGate);
    Claim(Why::OwnerCleared, status_.epoch, now);
    return;
  }
  StandBy(Why::OtherOwner, "", now);
  status_.epoch = owner;
  status_.holder.clear();  // known once its lease comes
}

void RoleMachine::Tick(int64_t now) {
  Observe(now);
  Evaluate(now);
}

void RoleMachine::Leave(int64_t now) {
  if (leaving_) return;
  leaving_ = true;
  const bool holds = status_.role == Role::Active || (status_.role == Role::Claiming && reclaim_);
  const int epoch = status_.epoch;
  if (status_.role != Role::Standby) StandBy(Why::Stopping, "", now);
  if (holds) Emit(Action::Kind::PublishLease, epoch, Lease{"", epoch, 0});
}

void RoleMachine::Evaluate(int64_t now) {
  if (leaving_) return;
  switch (status_.role) {
    case Role::Standby: {
      Why why = Why::Starting;
      if (!MayTakeOver(now, why)) return;
      int base = owner_;
      if (lease_ && NewerEpoch(lease_->epoch, base)) base = lease_->epoch;
      Claim(why, base, now);
      return;
    }
    case Role::Claiming: {
      // A claim whose read-back does not come (the PLC went) is given up.
      const int64_t started = written_at_ ? *written_at_ : claim_started_;
      if (now - started > settings_.image_max_age_ms + 2000) StandBy(Why::ClaimFailed, "", now);
      return;
    }
    case Role::Active:
      break;
  }
  if (now - std::max(plc_ok_at_, status_.since) > settings_.demote_after_ms) {
    // Cut from the PLC: the line is handed over to a standby that reaches it.
    const int epoch = status_.epoch;
    StandBy(Why::PlcCut, "", now);
    Emit(Action::Kind::PublishLease, epoch, Lease{"", epoch, 0});
    return;
  }
  if (now - std::max(echo_at_, status_.since) > settings_.demote_after_ms) {
    // Cut from the broker: the stations' records no longer come, and the PLC is told.
    Emit(Action::Kind::StatusFour);
    StandBy(Why::BrokerCut, "", now);
    return;
  }
  if (broker_up_ && now - refreshed_at_ >= settings_.refresh_ms) PublishOwnLease(now);
}

bool RoleMachine::MayTakeOver(int64_t now, Why& why) const {
  if (!broker_up_ || !PlcCurrent(now) || !beat_seen_ || now < no_claim_before_) return false;
  if (gone_at_) {
    // The holder's will or its hand-back: its heartbeat still for one beat past that
    // (with room for the image's age and the reads' rhythm), so that a holder that lost
    // only the broker but still writes the PLC keeps the line.
    const int64_t margin = std::max(500, settings_.image_max_age_ms + 2 * settings_.poll_ms);
    if (now - std::max(*gone_at_, beat_changed_at_) >= settings_.beat_ms + margin) {
      why = holder_.empty() ? Why::HandedOver : Why::HolderOffline;
      return true;
    }
  }
  // No will (frozen, cable pulled): its heartbeat and its lease both still. A holder
  // whose STATE is online may be alive and deciding too (after a broker outage): it
  // gets a beat's head start.
  const std::string& me = settings_.host_id;
  const bool held = lease_ && !lease_->holder.empty();
  int64_t need = settings_.take_over_after_ms;
  if (held && lease_->holder != me && holder_online_) need += settings_.beat_ms;
  if (now - beat_changed_at_ >= need && now - lease_heard_at_ >= need) {
    why = !held ? Why::NoHolder : lease_->holder == me ? Why::FormerHolder : Why::HolderSilent;
    return true;
  }
  return false;
}

void RoleMachine::Claim(Why why, int base, int64_t now) {
  if (status_.role != Role::Claiming) {
    // A claim again while claiming (a tie) keeps what the first one was for.
    reclaim_ = status_.role == Role::Active;
    claim_why_ = why;
    claim_other_ = why == Why::HolderOffline || why == Why::HolderSilent ? holder_ : "";
  }
  status_.role = Role::Claiming;
  claim_epoch_ = NextEpoch(base);
  claim_started_ = now;
  written_at_.reset();
  Emit(Action::Kind::WriteOwner, claim_epoch_);
}

void RoleMachine::BecomeActive(int64_t now) {
  status_.role = Role::Active;
  status_.epoch = claim_epoch_;
  status_.holder = settings_.host_id;
  if (!reclaim_) {
    status_.why = claim_why_;
    status_.other = claim_other_;
    status_.since = now;
    ++status_.switch_overs;
  }
  written_at_.reset();
  echo_at_ = now;
  plc_ok_at_ = now;
  lease_ = Lease{settings_.host_id, claim_epoch_, 0};
  SetHolder(settings_.host_id);
  PublishOwnLease(now);
  Emit(Action::Kind::OpenGate, claim_epoch_);
  Emit(Action::Kind::FullTransfer);
}

void RoleMachine::StandBy(Why why, const std::string& other, int64_t now) {
  const bool was_active =
      status_.role == Role::Active || (status_.role == Role::Claiming && reclaim_);
  status_.role = Role::Standby;
  status_.why = why;
  status_.other = other;
  status_.since = now;
  written_at_.reset();
  if (why == Why::ClaimFailed) no_claim_before_ = now + settings_.take_over_after_ms;
  if (was_active) {
    Emit(Action::Kind::CloseGate);
    Emit(Action::Kind::ForgetDelivered);
  }
}

void RoleMachine::SetHolder(const std::string& holder) {
  if (holder == holder_) return;
  const std::string& me = settings_.host_id;
  if (!holder_.empty() && holder_ != me) Emit(Action::Kind::StopListening, 0, {}, holder_);
  holder_ = holder;
  holder_online_ = false;
  holder_online_ts_ = 0;
  gone_at_.reset();
  if (!holder_.empty() && holder_ != me) Emit(Action::Kind::Listen, 0, {}, holder_);
}

void RoleMachine::PublishOwnLease(int64_t now) {
  refreshed_at_ = now;
  Emit(Action::Kind::PublishLease, status_.epoch, Lease{settings_.host_id, status_.epoch, 0});
}

}  // namespace vk::runtime::pair
