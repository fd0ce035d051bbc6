// varkelon-host with its PLC on Modbus TCP: the tag map it writes, a run against
// varkelon-plc-sim, and a bad map that stops it before any station starts.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "modbus/servers.h"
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
      "varkelon-host: option --data-length needs --write-tag-map (it shapes the map written) "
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
