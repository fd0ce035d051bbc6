// varkelon-host with its PLC on OPC UA: the node map it writes, a run against
// varkelon-plc-sim --opcua with the heartbeat, the PLC's connection alarm in the metrics
// and status 0 at the end, and a bad map that stops it before any station starts.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "curl.h"
#include "platform/opcua/opcua_servers.h"
#include "runtime/opcua/station_node_map.h"
#include "test.h"

namespace vk {
namespace {

using test::ChildProcess;
using test::TempDir;

const std::string kHost = VARKELON_BIN_DIR "/varkelon-host";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(HostOpcUaTest, WritesANodeMapForTheStationsAndKeepsAnExistingOne) {
  // Given one station, --write-node-map - should print its nine rows (with the lengths and
  // the heartbeat asked for); to a file that is there already, it should refuse.
  TempDir dir;
  ChildProcess shaped(
      kHost, {"--station", "M1:1", "--write-node-map", "-", "--data-length", "60", "--heartbeat"},
      dir);
  ASSERT_EQ(0, shaped.Wait(std::chrono::seconds(30))) << shaped.Err();
  const std::string out = shaped.Out();
  for (const char* row :
       {"name,namespace,node,type,count\n",
        "Ch1.M1_T_bstampin<.mM1_bsi_zustand1>,urn:varkelon:plc,s=Varkelon.M1_1.Status,Int16,1\n",
        "Ch1.M1_T_bstampin<.mM1_bsi_datazs1>,urn:varkelon:plc,s=Varkelon.M1_1.DataToPlc,Int16,60\n",
        "Ch1.M1_T_bstampin<.mM1_bsi_handvs1>,urn:varkelon:plc,s=Varkelon.M1_1.HandFromPlc,Int16,"
        "10\n",
        "Ch1.Varkelon_heartbeat,urn:varkelon:plc,s=Varkelon.Heartbeat,UInt16,1\n"}) {
    EXPECT_TRUE(Contains(out, row)) << out << "lacks " << row;
  }
  EXPECT_TRUE(opcua::ParseNodeMap(out, "-").ok());
  test::WriteFile(dir.File("nodes.csv"), "edited\n");
  ChildProcess again(kHost, {"--write-node-map", dir.File("nodes.csv")}, dir);
  EXPECT_EQ(2, again.Wait(std::chrono::seconds(30)));
  EXPECT_EQ("varkelon-host: the node map '" + dir.File("nodes.csv") +
                "' exists already; it is not overwritten\n",
            again.Err());
  EXPECT_EQ("edited\n", test::ReadFile(dir.File("nodes.csv")));
}

TEST(HostOpcUaTest, RunsAgainstThePlcSimulatorRaisesThePlcAlarmAndEndsWithStatusZero) {
  // Given the map with the heartbeat and varkelon-plc-sim --opcua serving it, the host
  // should bring its station in order, count the heartbeat up, raise "PLC not reachable"
  // in its metrics when the PLC goes and clear it when it is back with a new session, and
  // leave status 0 when it is stopped.
  TempDir dir;
  ChildProcess writer(
      kHost, {"--station", "M1:1", "--write-node-map", dir.File("nodes.csv"), "--heartbeat"}, dir);
  ASSERT_EQ(0, writer.Wait(std::chrono::seconds(30))) << writer.Err();
  TempDir servers;
  test::OpcUaSim plc(servers, {"--station", "M1:1", "--heartbeat", "--send-every", "1"});
  test::WriteFile(dir.File("v.ini"), "[General]\nLogfilePath=" + dir.path.string() +
                                         "\n[OpcUa]\nEndpoint=" + plc.endpoint() +
                                         "\nNodeMap=nodes.csv\n");
  ChildProcess host(kHost,
                    {"--settings", dir.File("v.ini"), "--plc", "opcua", "--station", "M1:1",
                     "--http", "127.0.0.1:0", "--trace"},
                    dir);
  const std::string url = test::WaitForUrl(host);
  ASSERT_NE("", url) << host.Err();
  ASSERT_TRUE(host.WaitForOutput("PLC write Ch1.M1_T_bstampin<.mM1_bsi_zustand1> = 3",
                                 std::chrono::seconds(20)))
      << host.Out() << host.Err();
  EXPECT_TRUE(host.WaitForOutput("Server write M1_StampInspection_1\\Data_FromPlc = {",
                                 std::chrono::seconds(10)));
  EXPECT_TRUE(Contains(host.Err(), "OPC UA: session with " + plc.endpoint() + " made"))
      << host.Err();
  const std::string beat = runtime::kDefaultNamespace;
  {
    test::RawOpcUa raw(plc.endpoint());
    const std::vector<double> first = raw.Read(beat, "s=Varkelon.Heartbeat");
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::vector<double> later = raw.Read(beat, "s=Varkelon.Heartbeat");
    ASSERT_EQ(1u, first.size());
    ASSERT_EQ(1u, later.size());
    EXPECT_GE(later[0] - first[0], 2) << "the heartbeat counts every second";
  }

  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(20); };
  const std::string raised = "varkelon_alarms_raised_total{cause=\"plc_not_reachable\"} 1";
  const std::string high = "varkelon_alarms_active{severity=\"high\"} ";
  plc.Kill();
  test::HttpAnswer metrics = test::GetUntil(
      url + "metrics", [&](const test::HttpAnswer& a) { return Contains(a.body, raised); }, soon());
  EXPECT_TRUE(Contains(metrics.body, raised)) << metrics.body;
  EXPECT_TRUE(Contains(metrics.body, high + "1")) << metrics.body;
  test::HttpAnswer stations = test::Get(url + "stations");
  EXPECT_TRUE(Contains(stations.body, "PLC not reachable since ")) << stations.body;
  plc.Start();
  metrics = test::GetUntil(
      url + "metrics", [&](const test::HttpAnswer& a) { return Contains(a.body, high + "0"); },
      soon());
  EXPECT_TRUE(Contains(metrics.body, high + "0")) << metrics.body;
  EXPECT_TRUE(Contains(host.Err(), "OPC UA: session with " + plc.endpoint() + " lost: "))
      << host.Err();

  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait(std::chrono::seconds(20))) << host.Err();
  EXPECT_EQ("0", test::LastPlcWrite(host.Out(), "Ch1.M1_T_bstampin<.mM1_bsi_zustand1>"));
  test::RawOpcUa raw(plc.endpoint());
  EXPECT_EQ(std::vector<double>{0}, raw.Read(beat, "s=Varkelon.M1_1.Status"));
}

TEST(HostOpcUaTest, ABadNodeMapOrSettingStopsTheHostBeforeAnyStationStarts) {
  // Given a map with two bad rows and a user without security, the host should print one
  // line for each fault and exit 2 without a station's line.
  TempDir dir;
  test::WriteFile(dir.File("nodes.csv"),
                  "name,namespace,node,type,count\nA,2,s=A,Int16,1\nB,urn:x,s=B,Int16,0\n");
  test::WriteFile(dir.File("pw"), "secret\n");
  test::WriteFile(dir.File("v.ini"), "[General]\nLogfilePath=" + dir.path.string() +
                                         "\n[Backends]\nPlc=opcua\n[OpcUa]\nNodeMap=nodes.csv\n"
                                         "User=line3\nPasswordFile=pw\n");
  ChildProcess host(kHost, {"--settings", dir.File("v.ini")}, dir);
  EXPECT_EQ(2, host.Wait(std::chrono::seconds(30)));
  const std::string err = host.Err();
  EXPECT_TRUE(Contains(err,
                       "varkelon-host: [OpcUa] a user needs SecurityMode Sign or SignAndEncrypt: "
                       "with None the password would travel in the clear\n"))
      << err;
  EXPECT_TRUE(Contains(
      err, "varkelon-host: " + dir.File("nodes.csv") + ":2:3: the namespace '2' is an index"))
      << err;
  EXPECT_TRUE(Contains(err, "varkelon-host: " + dir.File("nodes.csv") +
                                ":3:19: count '0' is not a number from 1 to 65536\n"))
      << err;
  EXPECT_FALSE(Contains(err, "secret"));
  EXPECT_FALSE(Contains(host.Out(), "[M1_StampInspection_1]")) << host.Out();
}

}  // namespace
}  // namespace vk
