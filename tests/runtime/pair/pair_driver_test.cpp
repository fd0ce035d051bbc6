// A host of a pair around a real Stamp on the platform's fakes: the write gate holds back
// what a standby's control writes (and says why the control may believe it written),
// and a take-over delivers to the station what the other host read from the PLC but did
// not deliver, and nothing it delivered.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "control/stamp_fixture.h"
#include "runtime/pair/pair_driver.h"
#include "runtime/pair/pair_gate.h"
#include "runtime/pair/pair_words.h"

namespace vk::runtime::pair {
namespace {

using test::FakeFailure;
using test::FakePlc;
using test::FakeServer;

const std::string kOwner = "Ch1.Varkelon_owner";
const std::string kBeat = "Ch1.Varkelon_heartbeat";
const std::string kLease = "varkelon/pair/line-7/LEASE";

struct FakeBroker : PairBroker {
  std::vector<std::pair<std::string, std::string>> published;
  std::set<std::string> listening;
  bool connected = true;
  int forgot = 0;
  void Publish(const std::string& topic, const std::string& payload, bool retain) override {
    if (!connected) throw FakeFailure("not connected");
    EXPECT_TRUE(retain);
    published.emplace_back(topic, payload);
  }
  void Listen(const std::string& topic) override { listening.insert(topic); }
  void StopListening(const std::string& topic) override { listening.erase(topic); }
  bool up() const override { return connected; }
  void ForgetDelivered() override { ++forgot; }
  void Send(const std::string& topic, const std::string& payload) {
    if (listening.count(topic) != 0 && heard) heard(topic, payload);
  }
};

TEST(PairGateTest, HoldsBackEveryWriteUnlessThePlcNamesItsEpoch) {
  // Given the gate in front of a PLC and a server, each row sets the gate and the owner
  // register; a status write and a server write should reach the backends or not, the
  // gate should close on another epoch and say so, and a failed owner read should fail
  // the write as the PLC would.
  static const struct {
    const char* name;
    bool open;
    int owner;
    bool owner_read_fails;
    bool written;  // both writes reached their backends
    bool raises;   // the writes raised the read's error
    bool closes;   // the gate closed itself and told the owner it read
  } cases[] = {
      {"closed", false, 6, false, false, false, false},
      {"open, its epoch", true, 6, false, true, false, false},
      {"open, another epoch", true, 7, false, false, false, true},
      {"open, the owner lost", true, 0, false, false, false, true},
      {"open, no answer", true, 6, true, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairGate gate(kOwner);
    if (c.open) gate.Open(6);
    std::vector<int> told;
    gate.on_foreign = [&](int owner) { told.push_back(owner); };
    auto fake = std::make_unique<FakePlc>();
    FakePlc& inner = *fake;
    inner.vars[kOwner] = Value::Int32(c.owner);
    if (c.owner_read_fails) inner.fail_read.insert(kOwner);
    auto made = std::move(fake);
    std::unique_ptr<PlcVariables> plc = gate.Plc([&] { return std::move(made); })();
    FakeServer fake_server;
    std::unique_ptr<OrviServerFactory> server = gate.Server(fake_server);
    std::unique_ptr<OrviDataAccess> access = server->CreateDataAccess();
    gate.server_plc = [&]() -> PlcVariables& { return *plc; };

    bool raised = false;
    try {
      plc->WriteVariable("status", Value::Int16(3));
    } catch (const RuntimeError&) {
      raised = true;
    }
    try {
      // The same by handle, as the controls write.
      plc->Write(plc->Resolve("status 2"), "status 2", Value::Int16(3));
    } catch (const RuntimeError&) {
      raised = true;
    }
    try {
      access->SetValueWithTimeout("S\\Data_FromPlc", 3, Value::Int16Zeros(50));
    } catch (const RuntimeError&) {
      raised = true;
    }
    EXPECT_EQ(c.raises, raised);
    EXPECT_EQ(c.written, inner.vars.count("status") == 1);
    EXPECT_EQ(c.written, inner.vars.count("status 2") == 1);
    EXPECT_EQ(c.written, !fake_server.writes.empty());
    EXPECT_EQ(c.closes, !gate.open() && c.open);
    EXPECT_EQ(c.closes ? std::vector<int>{c.owner} : std::vector<int>{}, told);
    // Reads always pass.
    EXPECT_EQ(Value::Int32(c.owner),
              c.owner_read_fails ? Value::Int32(c.owner) : plc->ReadVariable(kOwner));
  }
}

TEST(PairGateTest, OnlyTheClaimWritesTheOwnerRegister) {
  // Given an open gate, a write of the owner register by anyone is held back; the
  // claim's own write goes through whether the gate is open or not.
  PairGate gate(kOwner);
  auto fake = std::make_unique<FakePlc>();
  FakePlc& inner = *fake;
  inner.vars[kOwner] = Value::Int32(6);
  auto made = std::move(fake);
  std::unique_ptr<PlcVariables> plc = gate.Plc([&] { return std::move(made); })();
  gate.Open(6);
  plc->WriteVariable(kOwner, Value::Int32(9));
  EXPECT_EQ(Value::Int32(6), inner.vars[kOwner]);
  gate.Close();
  gate.WriteOwner(*plc, 7);
  EXPECT_EQ(Value::Int32(7), inner.vars[kOwner]);
  EXPECT_EQ(1, gate.counts().plc_held);
}

/// A standby "b" of the pair line-7 around one station, M1:3, whose holder "a" runs
/// under epoch 5.
class PairDriverTest : public test::StampTest {
 protected:
  void SetUp() override {
    StampTest::SetUp();
    WriteSettings("TimerTestConnection=0\n");
    gated_server = gate.Server(server);
    Env().server = gated_server.get();
    Env().plc_factory = gate.Plc(Env().plc_factory);
    ReleasePlcForThisThread();
    FakePlc& p = Plc();
    p.vars[kOwner] = Value::Int32(5);
    p.vars[kBeat] = Value::Int32(100);
    PairSetup setup;
    setup.pair_id = "line-7";
    setup.lease_topic = kLease;
    setup.state_prefix = "varkelon/host/";
    setup.owner_variable = kOwner;
    setup.heartbeat_variable = kBeat;
    setup.machine.host_id = "b";
    PairDriver::Hooks hooks;
    hooks.stamps = [this] { return std::vector<Stamp*>{stamp.get()}; };
    hooks.beat = [this] { ++beats; };
    hooks.steady_ms = [this] { return steady; };
    hooks.now = [this] { return clock.now; };
    driver = std::make_unique<PairDriver>(setup, broker, gate, hooks);
    driver->Start();
    broker.Send(kLease, R"({"holder":"a","epoch":5,"timestamp":1})");
    broker.Send("varkelon/host/a/STATE", R"({"online":true,"timestamp":10})");
  }
  void TearDown() override {
    driver.reset();
    stamp.reset();  // its data-access object is the gated server's
    Env().server = &server;
    StampTest::TearDown();
  }

  /// The PLC sends Data record `data` and Hand record `hand` (element 0 the counter).
  void PlcSends(int data, int hand) {
    FakePlc& p = Plc();
    const std::string prefix = "Ch1.M1_T_bstampin<.mM1_bsi_";
    p.vars[prefix + "datavsauf3>"] = Value::Int16(static_cast<int16_t>(data));
    p.vars[prefix + "handvsauf3>"] = Value::Int16(static_cast<int16_t>(hand));
    Value d = Value::Int16Zeros(50), h = Value::Int16Zeros(10);
    d.SetAt(0, Value::Int16(static_cast<int16_t>(data)));
    h.SetAt(0, Value::Int16(static_cast<int16_t>(hand)));
    p.vars[prefix + "datavs3>"] = d;
    p.vars[prefix + "handvs3>"] = h;
  }
  /// What the broker holds on the station's FromPlc topics.
  void BrokerHolds(int data, int hand) {
    Value d = Value::Int16Zeros(50), h = Value::Int16Zeros(10);
    d.SetAt(0, Value::Int16(static_cast<int16_t>(data)));
    h.SetAt(0, Value::Int16(static_cast<int16_t>(hand)));
    server.vars["M1_StampInspection_3\\Data_FromPlc"] = d;
    server.vars["M1_StampInspection_3\\Handshake_FromPlc"] = h;
  }
  /// Polls for `ms`, the heartbeat beating each second while `beating`.
  void PollFor(int64_t ms, bool beating) {
    for (int64_t end = steady + ms; steady < end;) {
      steady += 100;
      if (beating && steady % 1000 == 0) Plc().vars[kBeat] = Value::Int32(100 + steady / 1000);
      driver->Poll();
    }
  }
  std::vector<std::string> ServerWrites() const {
    std::vector<std::string> out;
    for (const auto& [name, value] : server.writes) {
      out.push_back(name + " " + std::to_string(value.At(0).ToInt16()));
    }
    return out;
  }
  bool PlcWrote(const std::string& part) {
    for (const auto& [name, value] : Plc().writes) {
      if (name.find(part) != std::string::npos) return true;
    }
    return false;
  }

  void TakeOver(bool connected);

  PairGate gate{kOwner};
  std::unique_ptr<OrviServerFactory> gated_server;
  FakeBroker broker;
  std::unique_ptr<PairDriver> driver;
  int64_t steady = 0;
  int beats = 0;
};

/// Given the holder "a" that read Data record 7 from the PLC but delivered only 6 (the
/// broker holds 6) and delivered Hand record 3, and a standby whose control (when
/// `connected`) believes it delivered 7 and 3, its writes held back: the standby should
/// write no status, no record and no heartbeat; the take-over should claim epoch 6,
/// publish its lease, start the heartbeat, write the station's records to the PLC, and
/// deliver Data 7, once, and no Hand record, also when the station connects only after
/// the take-over.
void PairDriverTest::TakeOver(bool connected) {
  InitStation(3);
  PlcSends(7, 3);
  BrokerHolds(6, 3);
  PollFor(500, true);
  if (connected) {
    Tick(5);  // connected and in order; its data steps "deliver" 7 and 3
    PollFor(2000, true);
    ASSERT_EQ(3, stamp->CurrentValues.StatusCode);
    EXPECT_EQ(7, stamp->InterfaceState.LastFromPlcCounter(1));
  }
  EXPECT_TRUE(Plc().writes.empty()) << Plc().writes.front().first;
  EXPECT_EQ(std::vector<std::string>{}, ServerWrites());
  EXPECT_EQ(0, beats);
  EXPECT_EQ(Role::Standby, driver->status().role.role);
  EXPECT_GT(gate.counts().plc_held + (connected ? 0 : 1), 0);

  // "a" is killed: its will, and its heartbeat stands still.
  broker.Send("varkelon/host/a/STATE", R"({"online":false,"timestamp":10})");
  PollFor(2000, false);
  ASSERT_EQ(Role::Active, driver->status().role.role);
  EXPECT_EQ(Why::HolderOffline, driver->status().role.why);
  EXPECT_EQ(Value::Int32(6), Plc().vars[kOwner]);
  ASSERT_FALSE(broker.published.empty());
  EXPECT_EQ(kLease, broker.published.back().first);
  EXPECT_NE(std::string::npos, broker.published.back().second.find(R"("holder":"b","epoch":6)"));
  EXPECT_EQ(1, beats);
  if (!connected) {
    Tick(2);  // it connects now; its first data step comes a second later
    PollFor(200, false);
  }
  Tick(1);
  EXPECT_TRUE(PlcWrote("datazs3")) << "the full transfer";
  EXPECT_TRUE(PlcWrote("handzs3"));
  EXPECT_EQ(std::vector<std::string>{"M1_StampInspection_3\\Data_FromPlc 7"}, ServerWrites());
  Tick(3);
  EXPECT_EQ(std::vector<std::string>{"M1_StampInspection_3\\Data_FromPlc 7"}, ServerWrites());
}

TEST_F(PairDriverTest, ATakeOverDeliversOnlyWhatTheOtherHostDidNotDeliver) { TakeOver(true); }

TEST_F(PairDriverTest, AStationConnectingAfterTheTakeOverDeliversTheSame) { TakeOver(false); }

TEST_F(PairDriverTest, AnotherHostWithThisHostsIdIsToldOnce) {
  // Given leases in this host's name, refreshed while it stands by, it should say once
  // that another host runs with its HostId; one lease of its own from before says nothing.
  std::vector<std::string> told;
  PairSetup setup = driver->setup();
  PairDriver::Hooks hooks;
  hooks.steady_ms = [this] { return steady; };
  hooks.tell = [&](const std::string& line) { told.push_back(line); };
  driver.reset();
  driver = std::make_unique<PairDriver>(setup, broker, gate, hooks);
  driver->Start();
  broker.Send(kLease, R"({"holder":"b","epoch":5,"timestamp":1})");
  EXPECT_EQ(std::vector<std::string>{}, told);
  for (int t = 2; t < 6; ++t) {
    broker.Send(kLease, R"({"holder":"b","epoch":5,"timestamp":)" + std::to_string(t) + "}");
  }
  ASSERT_EQ(1u, told.size());
  EXPECT_NE(std::string::npos, told[0].find("give each host of the pair its own [Mqtt] HostId"));
}

TEST_F(PairDriverTest, AnActiveHostCutFromTheBrokerWritesFourOnceAndStandsBy) {
  // Given the host active (the holder gone), then cut from the broker for longer than
  // DemoteAfterMs (20 s), it should write status 4 to its station once, close its gate
  // (no more heartbeats or writes) and forget what it delivered.
  InitStation(3);
  PlcSends(1, 1);
  BrokerHolds(1, 1);
  Tick(4);
  broker.Send("varkelon/host/a/STATE", R"({"online":false,"timestamp":10})");
  PollFor(2000, false);
  ASSERT_EQ(Role::Active, driver->status().role.role);
  Tick(1);
  broker.connected = false;
  Plc().writes.clear();
  PollFor(21000, false);
  EXPECT_EQ(Role::Standby, driver->status().role.role);
  EXPECT_EQ(Why::BrokerCut, driver->status().role.why);
  const std::string status = stamp->InterfaceState.StatusVariable;
  ASSERT_EQ(1u, Plc().writes.size());
  EXPECT_EQ(status, Plc().writes[0].first);
  EXPECT_EQ(Value::Int16(4), Plc().writes[0].second);
  EXPECT_EQ(1, broker.forgot);
  EXPECT_FALSE(gate.open());
  Tick(3);
  EXPECT_EQ(1u, Plc().writes.size());
}

}  // namespace
}  // namespace vk::runtime::pair

namespace vk::runtime::pair {
namespace {

TEST(PairWordsTest, EveryReasonReadsWithItsHostEpochAndTime) {
  // Given the shipped texts, each reason should read with its placeholders filled, in
  // English and German, and the line should name the pair, the host, the role, since
  // when and the active host.
  Languages languages;
  std::string error;
  ASSERT_TRUE(languages.LoadFolder(VARKELON_SOURCE_DIR "/lang", error)) << error;
  PairStatus status;
  status.pair_id = "line-7";
  status.host_id = "b";
  status.since = FromCivil({2026, 12, 18, 21, 22, 5});
  status.demote_after_ms = 20000;
  status.role.other = "a";
  status.role.epoch = 12;
  for (const char* code : {"en", "de"}) {
    ASSERT_TRUE(languages.SetCurrent(code));
    for (int w = 0; w <= static_cast<int>(Why::ClaimFailed); ++w) {
      status.role.why = static_cast<Why>(w);
      const std::string words = WhyWords(status, languages);
      SCOPED_TRACE(std::string(code) + " " + words);
      EXPECT_FALSE(words.empty());
      EXPECT_EQ(std::string::npos, words.find('{'));
      EXPECT_EQ(std::string::npos, words.find("@Varkelon"));
    }
  }
  ASSERT_TRUE(languages.SetCurrent("en"));
  status.role.role = Role::Active;
  status.role.why = Why::HolderOffline;
  status.role.holder = "b";
  EXPECT_EQ(
      "pair line-7: this host (b) is active since 2026-12-18 21:22:05 (took over: host a went "
      "offline); active host: b",
      PairLine(status, languages));
  status.role.role = Role::Standby;
  status.role.why = Why::BrokerCut;
  status.role.holder.clear();
  EXPECT_EQ(
      "pair line-7: this host (b) is standby since 2026-12-18 21:22:05 (standing by: cut from "
      "the broker longer than 20 s); active host: none",
      PairLine(status, languages));
}

}  // namespace
}  // namespace vk::runtime::pair
