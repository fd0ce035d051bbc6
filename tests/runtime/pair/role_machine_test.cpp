// The decisions of one host of a pair, fed by a script of what it hears and reads,
// with the time in the script's hands: when a standby takes over (a will, a hand-over,
// a holder gone silent, nobody), when it must not (a holder that still beats, no broker,
// no PLC), how a tie is broken, and when an active host stands by.

#include "runtime/pair/role_machine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vk::runtime::pair {
namespace {

using Kind = Action::Kind;

/// A host "b" and its surroundings: the PLC's owner and heartbeat registers, the holder
/// "a" (beating, refreshing its lease), the broker. Time moves in polls of 100 ms.
struct Script {
  explicit Script(std::string me = "b") : machine(Settings(me), 0) { machine.BrokerUp(true, 0); }
  static MachineSettings Settings(std::string me) {
    MachineSettings s;
    s.host_id = std::move(me);
    return s;
  }

  RoleMachine machine;
  int64_t now = 0;
  int owner = 5;
  int beat = 0;
  bool plc_ok = true;
  bool holder_beats = true;           // "a" writes the heartbeat every second
  bool holder_refreshes = true;       // and publishes its lease every second
  std::optional<int64_t> claimed_at;  // the first WriteOwner
  bool answer_claims = true;          // a WriteOwner lands in the owner register
  bool echo = true;                   // the broker hands a published lease back
  std::vector<Action> actions;        // everything the machine asked for, in order

  void Drain() {
    for (;;) {
      std::vector<Action> got = machine.TakeActions();
      if (got.empty()) return;
      for (const Action& a : got) {
        actions.push_back(a);
        if (a.kind == Kind::PublishLease && echo) machine.LeaseHeard(a.lease, now);
        if (a.kind != Kind::WriteOwner) continue;
        if (!claimed_at) claimed_at = now;
        if (answer_claims) owner = a.epoch;
        machine.OwnerWritten(true, now);
      }
    }
  }
  void Lease(const std::string& holder, int epoch) {
    machine.LeaseHeard(pair::Lease{holder, epoch, 0}, now);
    Drain();
  }
  void State(const std::string& host, bool online, int64_t timestamp) {
    machine.StateHeard(host, HostState{online, timestamp}, now);
    Drain();
  }
  /// Runs the polls up to `until`.
  void RunTo(int64_t until) {
    while (now < until) {
      now += 100;
      if (now % 1000 == 0) {
        if (holder_beats) ++beat;
        if (holder_refreshes) Lease("a", 5);
      }
      machine.PlcRead(plc_ok, owner, beat, now);
      Drain();
      machine.Tick(now);
      Drain();
    }
  }
  /// "a" holds the line under epoch 5 and is online.
  void HolderLives() {
    Lease("a", 5);
    State("a", true, 1000);
  }
  /// "a" runs for 5 s, then is killed: its will, and it writes nothing more.
  void HolderKilledAtFiveSeconds() {
    HolderLives();
    RunTo(5000);
    holder_beats = holder_refreshes = false;
    State("a", false, 1000);
  }
  bool Did(Kind kind) const {
    for (const Action& a : actions) {
      if (a.kind == kind) return true;
    }
    return false;
  }
  std::vector<Kind> Kinds() const {
    std::vector<Kind> out;
    for (const Action& a : actions) out.push_back(a.kind);
    return out;
  }
};

TEST(RoleMachineTest, AStandbyTakesOverWhenItMayAndOnlyThen) {
  // Given a standby beside a live holder, each row breaks something at 5 s: it should
  // claim (write the next epoch into the owner register) at the time the row names, for
  // the reason it names, or never (-1) within 40 s.
  static const struct {
    const char* name;
    bool will;             // the holder's STATE says offline, with its session's timestamp
    bool late_will;        // an offline of an older session (an earlier timestamp)
    bool hand_back;        // the holder publishes the lease with no holder
    bool stop_beating;     // the holder's heartbeat stands still
    bool stop_refreshing;  // its lease stands still
    bool broker_down;      // this host loses the broker
    bool plc_down;         // this host loses the PLC
    int64_t claim_at;      // ms, or -1
    Why why;
  } cases[] = {
      // Killed: the will at once, the heartbeat still for a beat and a half past it.
      {"killed", true, false, false, true, true, false, false, 6500, Why::HolderOffline},
      // Lost only the broker: its will comes, but it still writes the PLC.
      {"broker-only", true, false, false, false, true, false, false, -1, Why::Starting},
      // A late will of an earlier session is no news.
      {"late will", false, true, false, true, false, false, false, -1, Why::Starting},
      // Frozen or its cable pulled: no will; heartbeat and lease still for 3 s and a
      // beat's head start for a holder whose STATE is online.
      {"silent", false, false, false, true, true, false, false, 9000, Why::HolderSilent},
      // Lost only the PLC: its lease goes on, so the line stays its own until it hands
      // the line back.
      {"plc-only", false, false, false, true, false, false, false, -1, Why::Starting},
      {"handed back", false, false, true, true, true, false, false, 6500, Why::HandedOver},
      // This host cannot take over without the broker or the PLC.
      {"no broker", true, false, false, true, true, true, false, -1, Why::Starting},
      {"no plc", true, false, false, true, true, false, true, -1, Why::Starting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.HolderLives();
    s.RunTo(5000);
    ASSERT_FALSE(s.claimed_at.has_value());
    s.holder_beats = !c.stop_beating;
    s.holder_refreshes = !c.stop_refreshing && !c.hand_back;
    if (c.will) s.State("a", false, 1000);
    if (c.late_will) s.State("a", false, 999);
    if (c.hand_back) s.Lease("", 5);
    if (c.broker_down) s.machine.BrokerUp(false, s.now);
    s.plc_ok = !c.plc_down;
    s.RunTo(40000);
    if (c.claim_at < 0) {
      EXPECT_FALSE(s.claimed_at.has_value()) << *s.claimed_at;
      EXPECT_EQ(Role::Standby, s.machine.role());
      continue;
    }
    ASSERT_TRUE(s.claimed_at.has_value());
    EXPECT_EQ(c.claim_at, *s.claimed_at);
    // The owner register read back younger than the image's age: the line is its own.
    EXPECT_EQ(Role::Active, s.machine.role());
    EXPECT_EQ(c.why, s.machine.status().why);
    EXPECT_EQ(6, s.machine.status().epoch);
    EXPECT_EQ(1, s.machine.status().switch_overs);
  }
}

TEST(RoleMachineTest, ATakeOverWritesReadsBackPublishesOpensAndTransfers) {
  // Given the holder killed, the standby should write epoch 6, wait for a read younger
  // than its write, then publish its lease, open the gate (the heartbeat starts) and
  // make the full transfer, in that order, and refresh the lease every second.
  Script s;
  s.HolderKilledAtFiveSeconds();
  s.actions.clear();
  s.RunTo(6500);
  ASSERT_EQ(1u, s.actions.size());
  EXPECT_EQ((Action{Kind::WriteOwner, 6, {}, ""}), s.actions[0]);
  EXPECT_EQ(Role::Claiming, s.machine.role());
  s.RunTo(6700);  // at 6600 the read is as old as the write: not yet
  EXPECT_EQ(Role::Claiming, s.machine.role());
  s.RunTo(6800);
  const std::vector<Kind> expected = {Kind::WriteOwner, Kind::StopListening, Kind::PublishLease,
                                      Kind::OpenGate, Kind::FullTransfer};
  EXPECT_EQ(expected, s.Kinds());
  EXPECT_EQ("a", s.actions[1].host);  // the old holder's STATE no longer matters
  EXPECT_EQ((pair::Lease{"b", 6, 0}), s.actions[2].lease);
  EXPECT_EQ(6, s.actions[3].epoch);
  EXPECT_EQ("a", s.machine.status().other);
  s.actions.clear();
  s.RunTo(9800);
  int refreshes = 0;
  for (const Action& a : s.actions) refreshes += a.kind == Kind::PublishLease;
  EXPECT_EQ(3, refreshes);
}

TEST(RoleMachineTest, AClaimThatDoesNotReadBackStandsBy) {
  // Given a claim whose write the PLC took but whose owner register then reads another
  // epoch (the other host wrote after it), the host should stand by without opening.
  Script s;
  s.HolderKilledAtFiveSeconds();
  s.answer_claims = false;
  s.owner = 9;  // another host's claim landed last
  s.RunTo(8000);
  EXPECT_EQ(Role::Standby, s.machine.role());
  EXPECT_EQ(Why::ClaimFailed, s.machine.status().why);
  EXPECT_FALSE(s.Did(Kind::OpenGate));
  // It tries again only after TakeOverAfterMs, never opening while the register names
  // another epoch.
  int claims = 0;
  for (const Action& a : s.actions) claims += a.kind == Kind::WriteOwner;
  EXPECT_EQ(1, claims);
  s.RunTo(20000);
  EXPECT_FALSE(s.Did(Kind::OpenGate));
}

TEST(RoleMachineTest, TwoHostsStartingAtOnceEndWithTheLowerId) {
  // Given no lease and a still heartbeat, both hosts claim epoch 1 after 3 s of looking
  // (from their first read at 0.1 s). The higher
  // one ("b") hears "a"'s lease with the same epoch and stands by; the lower one ("a")
  // hears "b"'s and claims a newer epoch, which "b" would read at its next write even if
  // it heard nothing.
  Script b("b");
  b.holder_beats = b.holder_refreshes = false;
  b.owner = 0;
  b.RunTo(3100);
  ASSERT_TRUE(b.claimed_at.has_value());
  EXPECT_EQ(3100, *b.claimed_at);
  b.RunTo(3400);
  ASSERT_EQ(Role::Active, b.machine.role());
  EXPECT_EQ(Why::NoHolder, b.machine.status().why);
  b.actions.clear();
  b.Lease("a", 1);
  EXPECT_EQ(Role::Standby, b.machine.role());
  EXPECT_EQ(Why::OtherLease, b.machine.status().why);
  EXPECT_EQ((std::vector<Kind>{Kind::CloseGate, Kind::ForgetDelivered, Kind::Listen}), b.Kinds());

  Script a("a");
  a.holder_beats = a.holder_refreshes = false;
  a.owner = 0;
  a.echo = false;  // "b"'s lease, not its own, is what it hears next
  a.RunTo(3400);
  ASSERT_EQ(Role::Active, a.machine.role());
  a.actions.clear();
  a.Lease("b", 1);
  EXPECT_EQ(Role::Claiming, a.machine.role());
  EXPECT_EQ((std::vector<Kind>{Kind::CloseGate, Kind::WriteOwner}), a.Kinds());
  EXPECT_EQ(2, a.actions[1].epoch);
  a.RunTo(3700);
  EXPECT_EQ(Role::Active, a.machine.role());
  EXPECT_EQ(2, a.machine.status().epoch);
  EXPECT_EQ(1, a.machine.status().switch_overs);  // one take-over, claimed twice

  // A claim that hears the other's claim of the same epoch first: the higher id gives
  // up, the lower claims the next epoch before it opens.
  Script c("c");
  c.holder_beats = c.holder_refreshes = false;
  c.owner = 0;
  c.RunTo(3100);
  ASSERT_EQ(Role::Claiming, c.machine.role());
  c.Lease("a", 1);
  EXPECT_EQ(Role::Standby, c.machine.role());
}

TEST(RoleMachineTest, AnActiveHostStandsByWhenItMust) {
  // Given an active host (epoch 6), each row is what befalls it; it should end standby
  // with the actions the row names, in order (only the last of them are compared), or
  // stay active claiming again.
  using Step = void (*)(Script&);
  static const struct {
    const char* name;
    Step step;
    Role role;
    Why why;
    std::vector<Kind> tail;  // the last actions
  } cases[] = {
      {"another epoch in the owner register",
       [](Script& s) {
         s.owner = 7;
         s.RunTo(s.now + 100);
       },
       Role::Standby,
       Why::OtherOwner,
       {Kind::CloseGate, Kind::ForgetDelivered}},
      {"the gate read another epoch",
       [](Script& s) {
         s.machine.ForeignOwner(7, s.now);
         s.Drain();
       },
       Role::Standby,
       Why::OtherOwner,
       {Kind::CloseGate, Kind::ForgetDelivered}},
      {"a newer lease of another host",
       [](Script& s) { s.Lease("c", 8); },
       Role::Standby,
       Why::OtherLease,
       {Kind::CloseGate, Kind::ForgetDelivered, Kind::Listen}},
      {"cut from the broker: no echo of its lease for 20 s",
       [](Script& s) {
         s.echo = false;
         s.machine.BrokerUp(false, s.now);
         s.RunTo(s.now + 20500);
       },
       Role::Standby,
       Why::BrokerCut,
       {Kind::StatusFour, Kind::CloseGate, Kind::ForgetDelivered}},
      {"cut from the PLC for 20 s: hands the line back",
       [](Script& s) {
         s.plc_ok = false;
         s.RunTo(s.now + 20500);
       },
       Role::Standby,
       Why::PlcCut,
       {Kind::CloseGate, Kind::ForgetDelivered, Kind::PublishLease}},
      {"the program ends: hands the line over and never takes it back",
       [](Script& s) {
         s.machine.Leave(s.now);
         s.Drain();
         s.claimed_at.reset();
         s.RunTo(s.now + 10000);
         EXPECT_FALSE(s.claimed_at.has_value());
       },
       Role::Standby,
       Why::Stopping,
       {Kind::CloseGate, Kind::ForgetDelivered, Kind::PublishLease}},
      {"the PLC lost its registers: claims them again",
       [](Script& s) {
         s.answer_claims = false;
         s.owner = 0;
         s.RunTo(s.now + 100);
       },
       Role::Claiming,
       Why::HolderOffline,
       {Kind::CloseGate, Kind::WriteOwner}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.HolderKilledAtFiveSeconds();
    s.RunTo(7000);
    ASSERT_EQ(Role::Active, s.machine.role());
    // Its own lease comes back from the broker every second.
    s.actions.clear();
    c.step(s);
    EXPECT_EQ(c.role, s.machine.role());
    EXPECT_EQ(c.why, s.machine.status().why);
    ASSERT_GE(s.actions.size(), c.tail.size());
    std::vector<Kind> kinds = s.Kinds();
    EXPECT_EQ(c.tail,
              std::vector<Kind>(kinds.end() - static_cast<long>(c.tail.size()), kinds.end()));
  }
}

TEST(RoleMachineTest, AHostResumedAfterAFreezeLooksAgainBeforeItDecides) {
  // Given an active host frozen for 8 s (no input at all, longer than DemoteAfterMs is
  // not), it should neither stand by for a cut nor hand the line back on its first
  // input; when the owner register shows another host's epoch it stands by, and a
  // heartbeat that happens to read as it did before the freeze is not taken for a
  // still one: no claim within the next 2.5 s, one only after 3 s of looking.
  Script s;
  s.HolderKilledAtFiveSeconds();
  s.RunTo(7000);
  ASSERT_EQ(Role::Active, s.machine.role());
  s.now += 25000;  // frozen, longer than DemoteAfterMs
  s.actions.clear();
  s.machine.Tick(s.now);
  s.Drain();
  EXPECT_EQ(Role::Active, s.machine.role());
  EXPECT_FALSE(s.Did(Kind::StatusFour));
  EXPECT_FALSE(s.Did(Kind::CloseGate));
  s.claimed_at.reset();
  s.owner = 9;  // the other host took over meanwhile; its heartbeat reads as ours did
  s.echo = false;
  s.RunTo(s.now + 100);
  EXPECT_EQ(Role::Standby, s.machine.role());
  EXPECT_EQ(Why::OtherOwner, s.machine.status().why);
  const int64_t resumed = s.now;
  s.RunTo(resumed + 2500);
  EXPECT_FALSE(s.claimed_at.has_value());
}

TEST(RoleMachineTest, AnActiveHostKeepsTheLineAgainstStaleLeasesAndEchoes) {
  // Given an active host whose own lease comes back every second, it should stay active
  // for a minute; an older lease (a broker's stale copy) or an emptied topic should make
  // it publish its own again, a hand-back of an older epoch too.
  Script s;
  s.HolderKilledAtFiveSeconds();
  s.RunTo(7000);
  ASSERT_EQ(Role::Active, s.machine.role());
  for (int i = 0; i < 60; ++i) {
    s.RunTo(s.now + 1000);
    s.Lease("b", 6);  // the echo
  }
  EXPECT_EQ(Role::Active, s.machine.role());
  for (const auto& stale : std::vector<std::optional<pair::Lease>>{
           pair::Lease{"a", 5, 0}, pair::Lease{"", 6, 0}, pair::Lease{"b", 3, 0}, std::nullopt}) {
    s.actions.clear();
    s.machine.LeaseHeard(stale, s.now);
    s.Drain();
    EXPECT_EQ(Role::Active, s.machine.role());
    ASSERT_EQ(1u, s.actions.size());
    EXPECT_EQ((Action{Kind::PublishLease, 6, pair::Lease{"b", 6, 0}, ""}), s.actions[0]);
  }
}

TEST(RoleMachineTest, AHostRestartedFindsItsOwnLeaseAndTakesTheLineBack) {
  // Given a lease that names this host (an earlier run) and a heartbeat nobody writes,
  // it should take the line back after 3 s of looking, with an epoch after the lease's and the
  // owner's, and listen to nobody's STATE.
  Script s;
  s.holder_beats = s.holder_refreshes = false;
  s.owner = 41;
  s.Lease("b", 40);
  s.RunTo(4000);
  ASSERT_TRUE(s.claimed_at.has_value());
  EXPECT_EQ(3100, *s.claimed_at);
  EXPECT_EQ(Role::Active, s.machine.role());
  EXPECT_EQ(Why::FormerHolder, s.machine.status().why);
  EXPECT_EQ(42, s.machine.status().epoch);
  EXPECT_FALSE(s.Did(Kind::Listen));
}

TEST(RoleMachineTest, EpochsWrapAroundAndLeaveOutZero) {
  // The epoch after 65535 is 1; newer is the counters' wrap-around order.
  EXPECT_EQ(2, NextEpoch(1));
  EXPECT_EQ(1, NextEpoch(65535));
  EXPECT_EQ(1, NextEpoch(0));
  EXPECT_TRUE(NewerEpoch(2, 1));
  EXPECT_TRUE(NewerEpoch(1, 65535));
  EXPECT_FALSE(NewerEpoch(1, 1));
  EXPECT_FALSE(NewerEpoch(1, 2));
  EXPECT_FALSE(NewerEpoch(40000, 1));
}

TEST(RoleMachineTest, LeasesAndStatesAreReadAsTheyAreWritten) {
  // A lease reads back as written; malformed ones are refused with a reason; a STATE is
  // the host's own form.
  const pair::Lease lease{"line-7a", 12, 1767225600000};
  EXPECT_EQ(R"({"holder":"line-7a","epoch":12,"timestamp":1767225600000})", LeasePayload(lease));
  std::string fault;
  EXPECT_EQ(lease, ParseLease(LeasePayload(lease), fault));
  for (const char* bad : {"", "[1]", R"({"holder":1,"epoch":1,"timestamp":1})",
                          R"({"holder":"a","epoch":65536,"timestamp":1})",
                          R"({"holder":"a","epoch":1.5,"timestamp":1})",
                          R"({"holder":"a","epoch":1})", "{\"holder\":\"a\",\0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseLease(bad, fault).has_value());
    EXPECT_FALSE(fault.empty());
  }
  std::optional<HostState> state = ParseHostState(R"({"online":false,"timestamp":17})");
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->online);
  EXPECT_EQ(17, state->timestamp);
  EXPECT_FALSE(ParseHostState(R"({"online":"no","timestamp":17})").has_value());
  EXPECT_EQ("varkelon/pair/line-7/LEASE", LeaseTopic("varkelon", "line-7"));
  EXPECT_EQ("pair/line-7/LEASE", LeaseTopic("", "line-7"));
}

}  // namespace
}  // namespace vk::runtime::pair
