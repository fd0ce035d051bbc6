// Two varkelon-host programs as a hot-standby pair of one line: a private mosquitto,
// varkelon-plc-sim serving the map --write-tag-map --pair writes, the station simulator,
// and the hosts' own HTTP. What the broker and the PLC hold is read past the hosts:
// mosquitto_sub, the broker's own log of who published what, and libmodbus on the PLC's
// registers.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "curl.h"
#include "platform/modbus/servers.h"
#include "platform/modbus/tag_map.h"
#include "platform/mqtt/broker.h"
#include "platform/opcua/node_map.h"
#include "platform/opcua/opcua_servers.h"
#include "runtime/opcua/station_node_map.h"
#include "tcp_proxy.h"
#include "test.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using test::Broker;
using test::ChildProcess;
using test::Get;
using test::TempDir;
using test::WriteFile;

const std::string kHost = VARKELON_BIN_DIR "/varkelon-host";
const std::string kStationSim = VARKELON_BIN_DIR "/varkelon-station-sim";
const std::string kLease = "varkelon/pair/line-7/LEASE";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

/// The value of `"key":` in a flat JSON text ("" when missing), as written.
std::string JsonField(const std::string& json, const std::string& key) {
  size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  at += key.size() + 3;
  if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  return json.substr(at, json.find_first_of(",}", at) - at);
}

/// One line, two hosts "a" and "b" of the pair line-7, stations M1:1 and M1:2.
class PairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::BrokerOptions options;
    options.listener_lines = {"log_type debug"};  // who published what
    broker = std::make_unique<Broker>(options);
    ASSERT_TRUE(broker->Start());
    if (opcua) {
      ChildProcess writer(kHost,
                          {"--station", "M1:1", "--station", "M1:2", "--write-node-map",
                           dir.File("nodes.csv"), "--pair"},
                          dir);
      ASSERT_EQ(0, writer.Wait(30s)) << writer.Err();
      opcua::NodeMap map = opcua::ReadNodeMapFile(dir.File("nodes.csv"));
      ASSERT_TRUE(map.ok());
      for (const opcua::NodeRow& row : map.rows) node[row.name] = row.identifier;
      opcua_plc = std::make_unique<test::OpcUaSim>(
          plc_dir, std::vector<std::string>{"--node-map", dir.File("nodes.csv"), "--station",
                                            "M1:1", "--station", "M1:2", "--send-every", "1"});
      StartStations();
      return;
    }
    ChildProcess writer(kHost,
                        {"--station", "M1:1", "--station", "M1:2", "--write-tag-map",
                         dir.File("tags.csv"), "--pair"},
                        dir);
    ASSERT_EQ(0, writer.Wait(30s)) << writer.Err();
    modbus::TagMap map = modbus::ReadTagMapFile(dir.File("tags.csv"));
    ASSERT_TRUE(map.ok());
    for (const modbus::TagRow& row : map.rows) address[row.name] = row.address;
    plc = std::make_unique<test::PlcSim>(
        plc_dir, std::vector<std::string>{"--tag-map", dir.File("tags.csv"), "--station", "M1:1",
                                          "--station", "M1:2", "--send-every", "1", "--trace"});
    ASSERT_NE(0, plc->port());
    StartStations();
  }
  void StartStations() {
    stations = std::make_unique<ChildProcess>(
        kStationSim,
        std::vector<std::string>{"--settings", Settings("a"), "--station", "M1:1", "--station",
                                 "M1:2", "--interval", "1"},
        stations_dir);
  }

  /// The settings of host `id`: its own HostId, ClientId and log folder, the pair's one
  /// line, the PLC reached through `plc_port` (0: the PLC's own).
  std::string Settings(const std::string& id, int plc_port = 0, int broker_port = 0) {
    std::filesystem::create_directories(dir.File(id));
    const std::string ini = dir.File(id + ".ini");
    WriteFile(ini, "[General]\nLogfilePath=" + dir.File(id) +
                       "\nTimerTestConnection=2\n"
                       "[Backends]\nServer=mqtt\nPlc=" +
                       (opcua ? "opcua" : "modbus") +
                       "\n"
                       "[Mqtt]\nHost=127.0.0.1\nPort=" +
                       std::to_string(broker_port ? broker_port : broker->port()) + "\nHostId=" +
                       id + "\nClientId=host-" + id + "\nKeepAlive=5\n" + PlcSection(plc_port) +
                       "[Pair]\nPairId=line-7\n" + pair_lines + "[Http]\nListen=127.0.0.1:0\n");
    return ini;
  }

  std::string PlcSection(int plc_port) const {
    if (opcua) {
      return "[OpcUa]\nEndpoint=" + opcua_plc->endpoint() + "\nNodeMap=" + dir.File("nodes.csv") +
             "\n";
    }
    return "[Modbus]\nPort=" + std::to_string(plc_port ? plc_port : plc->port()) +
           "\nTagMap=" + dir.File("tags.csv") + "\nResponseTimeoutMs=300\n";
  }

  struct Host {
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    std::unique_ptr<ChildProcess> process;
    std::string url;
  };
  Host& Start(const std::string& id, int plc_port = 0, int broker_port = 0) {
    Host& h = hosts[id];
    h.process = std::make_unique<ChildProcess>(
        kHost,
        std::vector<std::string>{"--settings", Settings(id, plc_port, broker_port), "--station",
                                 "M1:1", "--station", "M1:2", "--trace"},
        *h.dir);
    h.url = test::WaitForUrl(*h.process);
    EXPECT_FALSE(h.url.empty()) << h.process->Err();
    return h;
  }

  /// The role host `id` says on /health ("" without an answer).
  std::string Role(const std::string& id) {
    return JsonField(Get(hosts[id].url + "health").body, "role");
  }
  /// Waits until host `id` says `role`; false after `limit`.
  bool WaitForRole(const std::string& id, const std::string& role,
                   std::chrono::milliseconds limit = 15s) {
    return test::WaitUntil([&] { return Role(id) == role; }, limit);
  }
  int Register(const std::string& name) {
    if (opcua) {
      test::RawOpcUa raw(opcua_plc->endpoint());
      std::vector<double> value = raw.Read(runtime::kDefaultNamespace, node.at(name));
      return value.empty() ? -1 : static_cast<int>(value[0]);
    }
    test::RawClient raw(plc->port());
    return raw.Read(address.at(name), 1)[0];
  }
  /// The retained lease: "RETAIN QOS PAYLOAD".
  std::string Lease() {
    return test::MosquittoSub(*broker, kLease, 1, 3, {"-q", "1", "-F", "%r %q %p"}).out;
  }
  /// Whether the heartbeat register changes within 2.5 s.
  bool Beating() {
    const int before = Register("Ch1.Varkelon_heartbeat");
    return test::WaitUntil([&] { return Register("Ch1.Varkelon_heartbeat") != before; }, 2500ms);
  }
  /// The broker's log lines of what `client` published, the topic of each.
  std::vector<std::string> PublishedBy(const std::string& client) {
    std::vector<std::string> topics;
    std::istringstream log(broker->Log());
    const std::string head = "Received PUBLISH from " + client + " (";
    for (std::string line; std::getline(log, line);) {
      size_t at = line.find(head);
      if (at == std::string::npos) continue;
      size_t open = line.find('\'', at);
      topics.push_back(line.substr(open + 1, line.find('\'', open + 1) - open - 1));
    }
    return topics;
  }
  /// The PLC writes a host's trace tells of since `from` in its output.
  static std::vector<std::string> PlcWrites(const std::string& out, size_t from = 0) {
    std::vector<std::string> lines;
    std::istringstream in(out.substr(std::min(from, out.size())));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("PLC write ", 0) == 0 || line.rfind("Server write ", 0) == 0) {
        lines.push_back(line);
      }
    }
    return lines;
  }
  /// Both hosts up, "a" holding the line, "b" standing by with its stations in order
  /// (warm).
  void StartPair() {
    Start("a");
    ASSERT_TRUE(WaitForRole("a", "active")) << hosts["a"].process->Err();
    Start("b");
    ASSERT_TRUE(WaitForRole("b", "standby")) << hosts["b"].process->Err();
    ASSERT_TRUE(test::WaitUntil([&] { return Get(hosts["b"].url + "health").status == 200; }, 15s));
  }

  TempDir dir, plc_dir, stations_dir;
  bool opcua = false;  // the PLC on OPC UA (varkelon-plc-sim --opcua), else Modbus
  std::unique_ptr<test::OpcUaSim> opcua_plc;
  std::map<std::string, std::string> node;  // each variable's node, on OPC UA
  std::string pair_lines = "DemoteAfterMs=4000\n";
  std::unique_ptr<Broker> broker;
  std::unique_ptr<test::PlcSim> plc;
  std::unique_ptr<ChildProcess> stations;
  std::map<std::string, int> address;
  std::map<std::string, Host> hosts;
};

TEST_F(PairTest, OneHostHoldsTheLineTheOtherStandsByWarmAndSilent) {
  // Given one [Pair] line in each host's settings, the first host should take the line
  // (nobody held it), write its epoch into the owner register, keep its lease retained
  // with QoS 1 and beat; the second should stand by with its stations in order as it
  // sees them, and write nothing: no PLC write at all, and on the broker nothing but its
  // own host topics (its STATE, its summary). Both say so on /health (200), /stations
  // and /metrics.
  StartPair();
  const std::string lease = Lease();
  EXPECT_EQ(0u, lease.find("1 1 {\"holder\":\"a\",\"epoch\":")) << lease;
  const int epoch = std::atoi(JsonField(lease.substr(4), "epoch").c_str());
  EXPECT_EQ(epoch, Register("Ch1.Varkelon_owner"));
  EXPECT_TRUE(Beating());

  test::HttpAnswer health = test::GetUntil(
      hosts["b"].url + "health", [](const test::HttpAnswer& a) { return a.status == 200; },
      std::chrono::steady_clock::now() + 15s);
  EXPECT_EQ(200, health.status) << health.body;
  EXPECT_TRUE(Contains(health.body, "\"role\":\"standby\"")) << health.body;
  EXPECT_TRUE(Contains(health.body, "\"active_host\":\"a\"")) << health.body;
  EXPECT_EQ(200, Get(hosts["a"].url + "health").status);
  const std::string stations_b = Get(hosts["b"].url + "stations").body;
  EXPECT_TRUE(Contains(stations_b, "this host (b) is standby since")) << stations_b;
  EXPECT_TRUE(Contains(Get(hosts["a"].url + "metrics").body,
                       "varkelon_pair_active{pair=\"line-7\",host=\"a\"} 1"));
  const std::string metrics_b = Get(hosts["b"].url + "metrics").body;
  EXPECT_TRUE(Contains(metrics_b, "varkelon_pair_active{pair=\"line-7\",host=\"b\"} 0"));
  EXPECT_GT(test::Sample(metrics_b, "varkelon_station_status_code", "M1_StampInspection_1"), 2.5);

  std::this_thread::sleep_for(3s);  // records flow meanwhile, the PLC's and the stations'
  EXPECT_EQ(std::vector<std::string>{}, PlcWrites(hosts["b"].process->Out()));
  // Its own topics only: its STATE, its summary for the plant.
  for (const std::string& topic : PublishedBy("host-b")) {
    EXPECT_EQ(0u, topic.find("varkelon/host/b/")) << topic;
  }
  EXPECT_FALSE(PlcWrites(hosts["a"].process->Out()).empty());
  EXPECT_TRUE(Contains(Get(hosts["b"].url + "metrics").body, "varkelon_pair_writes_held_total"));
}

TEST_F(PairTest, AKilledHostIsReplacedAndNoPlcRecordReachesAStationTwice) {
  // Given the pair in order and the PLC sending a record per station every second, kill
  // -9 of the active host: the standby should take over within seconds (its epoch in the
  // owner register, its lease, its heartbeat, the stations' records to the PLC again),
  // and no station should be handed a PLC record twice or an older one after a newer.
  StartPair();
  ChildProcess watch("/usr/bin/mosquitto_sub",
                     {"-h", "127.0.0.1", "-p", broker->Port(), "-t", "varkelon/+/Data_FromPlc",
                      "-F", "%r %t %p", "-W", "30"},
                     stations_dir);
  std::this_thread::sleep_for(2s);
  const std::string plc_before = plc->process().Out();
  hosts["a"].process->Signal(SIGKILL);
  EXPECT_TRUE(WaitForRole("b", "active", 10s));
  const std::string lease = Lease();
  EXPECT_EQ(0u, lease.find("1 1 {\"holder\":\"b\"")) << lease;
  EXPECT_EQ(std::atoi(JsonField(lease.substr(4), "epoch").c_str()), Register("Ch1.Varkelon_owner"));
  EXPECT_TRUE(Beating());
  EXPECT_TRUE(test::WaitUntil(
      [&] { return Contains(plc->process().Out().substr(plc_before.size()), "_bsi_datazs"); }, 5s));
  std::this_thread::sleep_for(4s);
  watch.Signal(SIGTERM);
  watch.Wait(10s);
  // Per station, the live records' counters: each newer than the one before.
  std::map<std::string, std::vector<int>> live;
  std::istringstream in(watch.Out());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("0 ", 0) != 0) continue;  // a retained one is the broker's copy
    std::istringstream fields(line.substr(2));
    std::string topic, payload;
    fields >> topic >> payload;
    live[topic].push_back(std::atoi(payload.c_str() + 1));
  }
  ASSERT_EQ(2u, live.size()) << watch.Out();
  for (const auto& [topic, counters] : live) {
    SCOPED_TRACE(topic);
    EXPECT_GE(counters.size(), 5u);
    for (size_t i = 1; i < counters.size(); ++i) {
      EXPECT_GT(static_cast<int16_t>(counters[i] - counters[i - 1]), 0) << "record " << i;
    }
  }
}

TEST_F(PairTest, AnActiveHostThatStopsHandsTheLineOverWithoutStatusZero) {
  // Given the pair in order, SIGTERM of the active host: it should hand the line over
  // before its stations end, so the standby takes it within seconds and the PLC's status
  // codes never leave 3.
  StartPair();
  hosts["a"].process->Signal(SIGTERM);
  std::vector<int> codes;
  const auto until = std::chrono::steady_clock::now() + 6s;
  while (std::chrono::steady_clock::now() < until) {
    codes.push_back(Register("Ch1.M1_T_bstampin<.mM1_bsi_zustand1>"));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(0, hosts["a"].process->Wait(10s)) << hosts["a"].process->Err();
  EXPECT_EQ("active", Role("b"));
  std::string seen;
  for (int c : codes) seen += std::to_string(c);
  EXPECT_EQ(std::string(codes.size(), '3'), seen);
  EXPECT_TRUE(Contains(hosts["a"].process->Err(), "the program ends, the line handed over"));
}

TEST_F(PairTest, AFrozenHostIsReplacedAndWritesNothingOnceItRunsAgain) {
  // Given the pair in order, the active host stopped (SIGSTOP, no will): the standby
  // should take over once the heartbeat and the lease stood still; the frozen host,
  // running again, should read the other epoch before any write and stand by, writing
  // nothing to the PLC or the broker from then on.
  StartPair();
  hosts["a"].process->Signal(SIGSTOP);
  EXPECT_TRUE(WaitForRole("b", "active", 10s));
  const size_t before = hosts["a"].process->Out().size();
  const size_t published = PublishedBy("host-a").size();
  hosts["a"].process->Signal(SIGCONT);
  EXPECT_TRUE(WaitForRole("a", "standby", 5s));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(std::vector<std::string>{}, PlcWrites(hosts["a"].process->Out(), before));
  std::vector<std::string> after = PublishedBy("host-a");
  for (size_t i = published; i < after.size(); ++i) {
    // Its own host topics only (its STATE, its summary): no record, no lease.
    EXPECT_EQ(0u, after[i].find("varkelon/host/a/")) << after[i];
  }
  EXPECT_EQ("active", Role("b"));
}

TEST_F(PairTest, TwoHostsStartedAtOnceEndWithOneHoldingTheLine) {
  // Given no lease and both hosts started together, exactly one should hold the line
  // within seconds (after a tie the lower host id, once both have heard the other) and
  // keep it, the owner register naming its epoch.
  Start("a");
  Start("b");
  std::this_thread::sleep_for(8s);
  std::string holder;
  for (int i = 0; i < 10; ++i) {
    const std::string a = Role("a"), b = Role("b");
    ASSERT_TRUE((a == "active" && b == "standby") || (a == "standby" && b == "active"))
        << a << " " << b << "\n"
        << hosts["a"].process->Err() << hosts["b"].process->Err();
    if (holder.empty()) holder = a == "active" ? "a" : "b";
    EXPECT_EQ("active", holder == "a" ? a : b)
        << hosts["a"].process->Err() << hosts["b"].process->Err();
    std::this_thread::sleep_for(500ms);
  }
  const std::string health = Get(hosts[holder].url + "health").body;
  EXPECT_EQ(JsonField(health, "epoch"), std::to_string(Register("Ch1.Varkelon_owner")));
}

TEST_F(PairTest, AHostCutFromTheBrokerStopsItsHeartbeatAndTheLineComesBack) {
  // Given the pair in order, the broker killed for longer than DemoteAfterMs (4 s): the
  // active host should write status 4 to its stations and stop its heartbeat; once the
  // broker is back, one host should hold the line again with the stations in order.
  StartPair();
  broker->Kill();
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        return Register("Ch1.M1_T_bstampin<.mM1_bsi_zustand1>") == 4 &&
               Register("Ch1.M1_T_bstampin<.mM1_bsi_zustand2>") == 4;
      },
      10s));
  std::this_thread::sleep_for(5s);  // past DemoteAfterMs
  EXPECT_FALSE(Beating());
  ASSERT_TRUE(broker->Start());
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        return (Role("a") == "active" || Role("b") == "active") &&
               Register("Ch1.M1_T_bstampin<.mM1_bsi_zustand1>") == 3;
      },
      25s));
  EXPECT_TRUE(Beating());
}

TEST_F(PairTest, AHostCutFromThePlcHandsTheLineOver) {
  // Given the active host reaching the PLC through a cable that is pulled (its bytes
  // dropped) while its broker stays: after DemoteAfterMs (4 s) it should hand the line
  // back, and the standby take it within seconds.
  test::TcpProxy cable(plc->port());
  Start("a", cable.port());
  ASSERT_TRUE(WaitForRole("a", "active"));
  Start("b");
  ASSERT_TRUE(WaitForRole("b", "standby"));
  cable.Cut();
  EXPECT_TRUE(WaitForRole("b", "active", 15s));
  EXPECT_EQ("standby", Role("a"));
  EXPECT_TRUE(Contains(Get(hosts["a"].url + "stations").body, "cut from the PLC"));
  EXPECT_TRUE(Beating());
}

/// The same pair with its PLC on OPC UA: the owner register is a node of the node map,
/// its image fed by the server's notifications.
class PairOpcUaTest : public PairTest {
 protected:
  PairOpcUaTest() { opcua = true; }
};

TEST_F(PairOpcUaTest, AKilledHostIsReplacedAndAFrozenOneWritesNothingAfter) {
  // Given the pair on an OPC UA PLC, kill -9 of the active host: the standby should take
  // over (its epoch in the owner node, its lease, its heartbeat); the first host started
  // again stands by; frozen in its turn, the second is replaced, and once it runs again
  // it reads the other epoch before any write and writes nothing more.
  StartPair();
  hosts["a"].process->Signal(SIGKILL);
  ASSERT_TRUE(WaitForRole("b", "active", 10s));
  const std::string lease = Lease();
  EXPECT_EQ(0u, lease.find("1 1 {\"holder\":\"b\"")) << lease;
  EXPECT_EQ(std::atoi(JsonField(lease.substr(4), "epoch").c_str()), Register("Ch1.Varkelon_owner"));
  EXPECT_TRUE(Beating());
  Start("a");
  ASSERT_TRUE(WaitForRole("a", "standby"));
  ASSERT_TRUE(test::WaitUntil([&] { return Get(hosts["a"].url + "health").status == 200; }, 15s));
  hosts["b"].process->Signal(SIGSTOP);
  EXPECT_TRUE(WaitForRole("a", "active", 10s));
  const size_t before = hosts["b"].process->Out().size();
  hosts["b"].process->Signal(SIGCONT);
  EXPECT_TRUE(WaitForRole("b", "standby", 5s));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(std::vector<std::string>{}, PlcWrites(hosts["b"].process->Out(), before));
}

}  // namespace
}  // namespace vk
