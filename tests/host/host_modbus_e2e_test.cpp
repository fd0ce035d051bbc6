// varkelon-host with its PLC on Modbus TCP: the tag map it writes, a run against
// varkelon-plc-sim, and a bad map that stops it before any station starts.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/modbus/servers.h"
#include "platform/modbus/tag_map.h"
#include "test.h"

namespace vk {
namespace {

using test::ChildProcess;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kHost = VARKELON_BIN_DIR "/varkelon-host";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(HostModbusTest, WritesATagMapForTheStationsAndKeepsAnExistingOne) {
  // Given two stations, --write-tag-map should write their 18 variables and exit 0
  // without starting them; a second time it should keep the file and exit 2; "-"
  // should print the map.
  TempDir dir;
  const std::string map = dir.File("tags.csv");
  std::vector<std::string> args = {"--station",       "M1:1", "--station", "M1:3",
                                   "--write-tag-map", map};
  ChildProcess first(kHost, args, dir);
  ASSERT_EQ(0, first.Wait(std::chrono::seconds(30))) << first.Err();
  EXPECT_EQ("", first.Out());
  modbus::TagMap read = modbus::ReadTagMapFile(map);
  ASSERT_TRUE(read.ok()) << read.errors[0].Text();
  ASSERT_EQ(18u, read.rows.size());
  EXPECT_EQ("Ch1.M1_T_bstampin<.mM1_bsi_zustand3>", read.rows[5].name);
  EXPECT_EQ(5, read.rows[5].address);
  EXPECT_EQ(0u,
            ReadFile(map).find("# Tag map written by varkelon-host for the stations M1:1 M1:3\n"));
  EXPECT_FALSE(std::filesystem::exists(dir.File("Varkelon-M1_1.log")));

  WriteFile(map, "# edited by hand\n");
  ChildProcess again(kHost, args, dir);
  EXPECT_EQ(2, again.Wait(std::chrono::seconds(30)));
  EXPECT_EQ("varkelon-host: the tag map '" + map + "' exists already; it is not overwritten\n",
            again.Err());
  EXPECT_EQ("# edited by hand\n", ReadFile(map));

  TempDir other;
  ChildProcess printed(kHost, {"--write-tag-map=-"}, other);
  ASSERT_EQ(0, printed.Wait(std::chrono::seconds(30))) << printed.Err();
  modbus::TagMap demo = modbus::ParseTagMap(printed.Out(), "stdout");
  ASSERT_TRUE(demo.ok());
  EXPECT_EQ(18u, demo.rows.size());  // the demonstration's M1:1 and M1:2
}

TEST(HostModbusTest, TheTagMapKeepsItsLayoutAndTakesLengthsAndAHeartbeat) {
  // Given one station, the map should be as it always was, byte for byte; with
  // --data-length 60 --hand-length 12 --heartbeat and settings naming the heartbeat,
  // the same scalars, the arrays of those lengths, then the heartbeat, one uint16.
  TempDir dir;
  ChildProcess plain(kHost, {"--station", "M1:1", "--write-tag-map", "-"}, dir);
  ASSERT_EQ(0, plain.Wait(std::chrono::seconds(30))) << plain.Err();
  const std::string head =
      "# Tag map written by varkelon-host for the stations M1:1\n"
      "# Each station's scalars lie in one run from address 0, its arrays after them.\n"
      "name,unit,table,address,type,count,byte_order\n"
      "Ch1.M1_T_bstampin<.mM1_bsi_zustand1>,1,holding,0,int16,1,\n"
      "Ch1.M1_T_bstampin<.mM1_bsi_datazsauf1>,1,holding,1,int16,1,\n"
      "Ch1.M1_T_bstampin<.mM1_bsi_datavsauf1>,1,holding,2,int16,1,\n"
      "Ch1.M1_T_bstampin<.mM1_bsi_handzsauf1>,1,holding,3,int16,1,\n"
      "Ch1.M1_T_bstampin<.mM1_bsi_handvsauf1>,1,holding,4,int16,1,\n";
  EXPECT_EQ(head +
                "Ch1.M1_T_bstampin<.mM1_bsi_datazs1>,1,holding,5,int16,50,\n"
                "Ch1.M1_T_bstampin<.mM1_bsi_datavs1>,1,holding,55,int16,50,\n"
                "Ch1.M1_T_bstampin<.mM1_bsi_handzs1>,1,holding,105,int16,10,\n"
                "Ch1.M1_T_bstampin<.mM1_bsi_handvs1>,1,holding,115,int16,10,\n",
            plain.Out());

  WriteFile(dir.File("line.ini"), "[Modbus]\nHeartbeatVariable = Line3.Beat\n");
  TempDir other;
  ChildProcess shaped(kHost,
                      {"--settings", dir.File("line.ini"), "--station", "M1:1", "--write-tag-map",
                       "-", "--data-length", "60", "--hand-length=12", "--heartbeat"},
                      other);
  ASSERT_EQ(0, shaped.Wait(std::chrono::seconds(30))) << shaped.Err();
  std::string expected = head;
  expected.insert(head.find("name,unit"),
                  "# The last row is the host's heartbeat: it counts up every second while the "
                  "host runs.\n");
  EXPECT_EQ(expected +
                "Ch1.M1_T_bstampin<.mM1_bsi_datazs1>,1,holding,5,int16,60,\n"
                "Ch1.M1_T_bstampin<.mM1_bsi_datavs1>,1,holding,65,int16,60,\n"
                "Ch1.M1_T_bstampin<.mM1_bsi_handzs1>,1,holding,125,int16,12,\n"
                "Ch1.M1_T_bstampin<.mM1_bsi_handvs1>,1,holding,137,int16,12,\n"
                "Line3.Beat,1,holding,149,uint16,1,\n",
            shaped.Out());

  TempDir third;
  ChildProcess refused(kHost, {"--data-length", "60"}, third);
  EXPECT_EQ(2, refused.Wait(std::chrono::seconds(30)));
  EXPECT_EQ(
      "varkelon-host: option --data-length needs --write-tag-map or --write-node-map (it shapes "
      "the map written) "
      "(see --help)\n",
      refused.Err());
}

/// Settings of a host whose PLC is on Modbus at `port` with the map `map`.
std::string ModbusSettings(const TempDir& dir, int port, const std::string& map,
                           const std::string& plc = "modbus") {
  std::string ini = dir.File("host.ini");
  WriteFile(ini, "[General]\nLogfilePath=" + dir.path.string() +
                     "\nTimerTimeOut=1\n[Backends]\nPlc=" + plc + "\n[Modbus]\nPort=" +
                     std::to_string(port) + "\nTagMap=" + map + "\nResponseTimeoutMs=300\n");
  return ini;
}

TEST(HostModbusTest, TheHostRunsItsStationsAgainstThePlcSimulator) {
  // Given the map the host writes and varkelon-plc-sim serving it, a run with --plc
  // modbus over [Backends] Plc=sim should go green, write status 3 and the stations'
  // arrays to the PLC, pass the PLC's arrays to the stations, and leave status 0.
  TempDir dir;
  ChildProcess writer(kHost, {"--write-tag-map", dir.File("tags.csv")}, dir);
  ASSERT_EQ(0, writer.Wait(std::chrono::seconds(30))) << writer.Err();
  TempDir servers;
  test::PlcSim plc(servers, {"--send-every", "1"});
  ASSERT_NE(0, plc.port());
  ChildProcess host(kHost,
                    {"--settings", ModbusSettings(dir, plc.port(), "tags.csv", "sim"), "--plc",
                     "modbus", "--run-for", "6", "--trace"},
                    dir);
  ASSERT_EQ(0, host.Wait(std::chrono::seconds(60))) << host.Err();
  std::string out = host.Out();
  EXPECT_TRUE(Contains(out, "[M1_StampInspection_2] indicator: green")) << out;
  EXPECT_TRUE(Contains(out, "PLC write Ch1.M1_T_bstampin<.mM1_bsi_zustand1> = 3")) << out;
  EXPECT_TRUE(Contains(out, "PLC write Ch1.M1_T_bstampin<.mM1_bsi_datazs2> = {")) << out;
  EXPECT_TRUE(Contains(out, "Server write M1_StampInspection_1\\Data_FromPlc = {")) << out;
  EXPECT_EQ("0", test::LastPlcWrite(out, "Ch1.M1_T_bstampin<.mM1_bsi_zustand1>"));
  EXPECT_EQ("", host.Err());
  test::RawClient raw(plc.port());
  EXPECT_EQ(std::vector<uint16_t>({0}), raw.Read(0, 1));  // M1:1's status
  EXPECT_EQ(std::vector<uint16_t>({0}), raw.Read(5, 1));  // M1:2's status
}

/// When the register at `address` changed while it was read for `ms` (from the start,
/// in ms), each read on a connection of its own.
std::vector<double> Changes(int port, int address, double ms) {
  test::RawClient raw(port);
  std::vector<double> changes;
  auto start = std::chrono::steady_clock::now();
  uint16_t last = raw.Read(address, 1)[0];
  while (test::MsSince(start) < ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint16_t now = raw.Read(address, 1)[0];
    if (now != last) changes.push_back(test::MsSince(start));
    last = now;
  }
  return changes;
}

/// The longest time without a change, from 0 to `end`.
double LongestQuiet(const std::vector<double>& changes, double end) {
  double longest = 0, before = 0;
  for (double t : changes) longest = std::max(longest, t - before), before = t;
  return std::max(longest, end - before);
}

TEST(HostModbusTest, TheHeartbeatCountsEverySecondWhileTicksWaitForASlowPlc) {
  // Given the map with the heartbeat and a PLC that answers every request after
  // 100 ms, three stations reading every scalar afresh (each tick waits 300 ms and
  // more, a round of ticks about a second), the heartbeat should still change about
  // every second once they are in order; it lies after the stations' registers.
  TempDir dir;
  std::vector<std::string> stations = {"--station", "M1:1",      "--station",
                                       "M1:2",      "--station", "M1:3"};
  std::vector<std::string> args = stations;
  args.insert(args.end(), {"--write-tag-map", dir.File("tags.csv"), "--heartbeat"});
  ChildProcess writer(kHost, args, dir);
  ASSERT_EQ(0, writer.Wait(std::chrono::seconds(30))) << writer.Err();
  modbus::TagMap map = modbus::ReadTagMapFile(dir.File("tags.csv"));
  ASSERT_TRUE(map.ok());
  ASSERT_EQ("Ch1.Varkelon_heartbeat", map.rows.back().name);
  const int beat = map.rows.back().address;
  EXPECT_EQ(3 * 125, beat);
  TempDir servers;
  args = stations;
  args.insert(args.end(), {"--tag-map", dir.File("tags.csv"), "--delay-ms", "100"});
  test::PlcSim plc(servers, args);
  ASSERT_NE(0, plc.port());
  std::string ini = ModbusSettings(dir, plc.port(), "tags.csv");
  WriteFile(ini, ReadFile(ini) + "ImageMaxAgeMs=0\n");
  args = stations;
  args.insert(args.end(), {"--settings", ini, "--run-for", "30"});
  ChildProcess host(kHost, args, dir);
  test::RawClient raw(plc.port());
  bool in_order = false;
  for (int i = 0; i < 150 && !in_order; ++i) {
    std::vector<uint16_t> s = raw.Read(0, 15);
    in_order = s[0] == 3 && s[5] == 3 && s[10] == 3;
    if (!in_order) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(in_order) << host.Out() << host.Err();
  std::vector<double> changes = Changes(plc.port(), beat, 6000);
  EXPECT_GE(changes.size(), 4u);
  EXPECT_LT(LongestQuiet(changes, 6000), 2000) << changes.size() << " changes";
  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait(std::chrono::seconds(30))) << host.Err();
}

TEST(HostModbusTest, TheHeartbeatStopsWhileTheHostIsFrozenAndGoesOnAfter) {
  // Given pymodbus as the PLC and a host with the heartbeat in its map, the register
  // should change every second; while the host is stopped (SIGSTOP) not at all for
  // 3.5 s; once it runs again (SIGCONT), within two seconds.
  TempDir dir;
  ChildProcess writer(
      kHost, {"--station", "M1:1", "--write-tag-map", dir.File("tags.csv"), "--heartbeat"}, dir);
  ASSERT_EQ(0, writer.Wait(std::chrono::seconds(30))) << writer.Err();
  TempDir servers;
  test::PymodbusServer peer(servers, "{\"units\": {\"1\": {\"holding\": 200}}}");
  ASSERT_NE(0, peer.port());
  ChildProcess host(kHost,
                    {"--station", "M1:1", "--settings",
                     ModbusSettings(dir, peer.port(), "tags.csv"), "--run-for", "30"},
                    dir);
  std::vector<double> running = Changes(peer.port(), 125, 3500);
  EXPECT_GE(running.size(), 2u);
  host.Signal(SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a beat on its way lands
  EXPECT_EQ(std::vector<double>{}, Changes(peer.port(), 125, 3500));
  host.Signal(SIGCONT);
  std::vector<double> again = Changes(peer.port(), 125, 2500);
  ASSERT_FALSE(again.empty());
  EXPECT_LT(again.front(), 2000);
  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait(std::chrono::seconds(30))) << host.Err();
}

TEST(HostModbusTest, ABadMapStopsTheHostBeforeAnyStationStarts) {
  // Given a map with two bad rows, the host should print one line for each, with file,
  // line and column, start no station and exit 2.
  TempDir dir;
  const std::string map = dir.File("tags.csv");
  WriteFile(map,
            "name,unit,table,address,type,count\nA,1,holding,0,int16,1\nA,1,coils,0,int16,1\n");
  ChildProcess host(kHost, {"--settings", ModbusSettings(dir, 1502, "tags.csv")}, dir);
  EXPECT_EQ(2, host.Wait(std::chrono::seconds(30)));
  EXPECT_EQ("varkelon-host: " + map + ":3:1: duplicate name 'A' (first on line 2)\n" +
                "varkelon-host: " + map + ":3:5: unknown table 'coils' (holding or input)\n",
            host.Err());
  EXPECT_EQ("", host.Out());
  EXPECT_FALSE(std::filesystem::exists(dir.File("Varkelon-M1_1.log")));
}

}  // namespace
}  // namespace vk
