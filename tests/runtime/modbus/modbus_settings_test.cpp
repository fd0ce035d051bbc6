#include "runtime/modbus/modbus_settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test.h"

namespace vk::runtime {
namespace {

const char kMap[] =
    "name,unit,table,address,type,count,byte_order\n"
    "Ch1.A,1,holding,0,int16,1,\n"
    "Ch1.B,1,holding,1,int32,2,CDAB\n";

/// Reads the settings "[Modbus] TagMap=tags.csv" and `section`, the map `map` beside
/// them in `dir`.
bool ReadWith(const test::TempDir& dir, const std::string& map, const std::string& section,
              modbus::ModbusConfig& config, std::string& error) {
  test::WriteFile(dir.File("tags.csv"), map);
  test::WriteFile(dir.File("v.ini"), "[Modbus]\nTagMap=tags.csv\n" + section);
  return ReadModbusSettings(dir.File("v.ini"), config, error);
}

/// `text` with each '@' the path of `dir`.
std::string InFolder(std::string text, const test::TempDir& dir) {
  for (size_t at; (at = text.find('@')) != std::string::npos;)
    text.replace(at, 1, dir.path.string());
  return text;
}

TEST(ModbusSettingsTest, DefaultsAndAMapBesideTheSettingsFile) {
  // Given [Modbus] with only TagMap, relative, the map should be read from the
  // settings file's folder and every other key take its default.
  test::TempDir dir;
  test::WriteFile(dir.File("tags.csv"), kMap);
  std::string ini = dir.File("v.ini");
  test::WriteFile(ini, "[Modbus]\nTagMap = tags.csv\n");
  modbus::ModbusConfig config;
  std::string error;
  ASSERT_TRUE(ReadModbusSettings(ini, config, error)) << error;
  EXPECT_EQ("127.0.0.1", config.host);
  EXPECT_EQ(502, config.port);
  EXPECT_EQ(500, config.response_timeout_ms);
  EXPECT_EQ(1000, config.connect_timeout_ms);
  EXPECT_EQ(200, config.image_max_age_ms);
  EXPECT_EQ(1, config.connections);
  EXPECT_EQ(1, config.max_in_flight);
  EXPECT_TRUE(config.connection_of.empty());
  ASSERT_EQ(2u, config.tags.size());
  EXPECT_EQ("Ch1.B", config.tags[1].name);
  EXPECT_EQ(modbus::ByteOrder::CDAB, config.tags[1].byte_order);
}

TEST(ModbusSettingsTest, EveryKeyIsRead) {
  // Given every key, each should be taken; an absolute TagMap as it is.
  test::TempDir dir;
  test::WriteFile(dir.File("tags.csv"), kMap);
  std::string ini = dir.File("v.ini");
  test::WriteFile(
      ini, "[modbus]\nHost=127.0.0.2\nPort=1502\nTagMap=" + dir.File("tags.csv") +
               "\nResponseTimeoutMs=250\nConnectTimeoutMs=400\nImageMaxAgeMs=0\nConnections=4\n"
               "MaxInFlight=8\n");
  modbus::ModbusConfig config;
  std::string error;
  ASSERT_TRUE(ReadModbusSettings(ini, config, error)) << error;
  EXPECT_EQ("127.0.0.2", config.host);
  EXPECT_EQ(1502, config.port);
  EXPECT_EQ(250, config.response_timeout_ms);
  EXPECT_EQ(400, config.connect_timeout_ms);
  EXPECT_EQ(0, config.image_max_age_ms);
  EXPECT_EQ(4, config.connections);
  EXPECT_EQ(8, config.max_in_flight);
  EXPECT_EQ(2u, config.tags.size());
}

TEST(ModbusSettingsTest, BadSettingsAndMapsGiveOneLineEach) {
  // Given bad values, each should be one line of the error and the config untouched.
  struct Case {
    std::string section;
    std::string map;
    std::string error;
  } cases[] = {
      {"Port=0\n", kMap, "[Modbus] Port '0' is not a number from 1 to 65535"},
      {"Port=70000\nResponseTimeoutMs=0\n", kMap,
       "[Modbus] Port '70000' is not a number from 1 to 65535\n"
       "[Modbus] ResponseTimeoutMs '0' is not a number from 1 to 60000"},
      {"ConnectTimeoutMs=1s\n", kMap,
       "[Modbus] ConnectTimeoutMs '1s' is not a number from 1 to 60000"},
      {"ImageMaxAgeMs=-1\n", kMap, "[Modbus] ImageMaxAgeMs '-1' is not a number from 0 to 60000"},
      {"Connections=0\n", kMap, "[Modbus] Connections '0' is not a number from 1 to 16"},
      {"Connections=17\n", kMap, "[Modbus] Connections '17' is not a number from 1 to 16"},
      {"MaxInFlight=0\n", kMap, "[Modbus] MaxInFlight '0' is not a number from 1 to 32"},
      {"MaxInFlight=33\n", kMap, "[Modbus] MaxInFlight '33' is not a number from 1 to 32"},
      {"", "", "@/tags.csv: the tag map holds no variable"},
      {"", "name,unit,table,address,type,count\nA,1,holding,0,int16,1\nA,250,holding,9,int64,1\n",
       "@/tags.csv:3:1: duplicate name 'A' (first on line 2)\n"
       "@/tags.csv:3:17: unknown type 'int64' (int16, uint16, int32, uint32 or float32)"},
      {"", "A,250,holding,0,int16,1\n",
       "'A': unit 250 cannot be addressed (libmodbus addresses units 0 to 247 and 255)"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    modbus::ModbusConfig config;
    config.port = 7;
    std::string error;
    EXPECT_FALSE(ReadWith(dir, c.map, c.section, config, error)) << c.section;
    EXPECT_EQ(InFolder(c.error, dir), error) << c.section;
    EXPECT_EQ(7, config.port);
  }
}

TEST(ModbusSettingsTest, AMissingMapIsNamed) {
  // Given no TagMap, or one that is not there, the error should say what to do.
  test::TempDir dir;
  std::string ini = dir.File("v.ini");
  modbus::ModbusConfig config;
  std::string error;
  test::WriteFile(ini, "[Modbus]\nPort=1502\n");
  EXPECT_FALSE(ReadModbusSettings(ini, config, error));
  EXPECT_EQ(
      "[Modbus] TagMap is not set: name the tag map file (varkelon-host --write-tag-map FILE "
      "writes one for the stations)",
      error);
  test::WriteFile(ini, "[Modbus]\nTagMap=gone.csv\n");
  EXPECT_FALSE(ReadModbusSettings(ini, config, error));
  EXPECT_EQ(dir.File("gone.csv") + ": cannot read the tag map: No such file or directory", error);
}

TEST(ModbusSettingsTest, AMapWithManyFaultsShowsTheFirstFiftyAndACount) {
  // Given 60 bad rows, the error should hold 50 of them and one line counting the rest.
  test::TempDir dir;
  std::string map;
  for (int i = 0; i < 60; ++i) map += "A" + std::to_string(i) + ",1,holding,0,int8,1\n";
  test::WriteFile(dir.File("tags.csv"), map);
  std::string ini = dir.File("v.ini");
  test::WriteFile(ini, "[Modbus]\nTagMap=tags.csv\n");
  modbus::ModbusConfig config;
  std::string error;
  EXPECT_FALSE(ReadModbusSettings(ini, config, error));
  size_t lines = 1;
  for (char c : error) lines += c == '\n';
  EXPECT_EQ(51u, lines);
  EXPECT_NE(std::string::npos, error.find("\n... and 10 more faults in " + dir.File("tags.csv")));
}

TEST(ModbusSettingsTest, TheHeartbeatIsTheMapsVariableTheSettingsName) {
  // Given a map with or without the heartbeat's row, the default name should give a
  // heartbeat or none; a name the settings give must be in the map as one 16-bit
  // holding register.
  const std::string rows = "Ch1.A,1,holding,0,int16,1,\n";
  struct Case {
    std::string map, section, heartbeat, error;
  } cases[] = {
      {rows + "Ch1.Varkelon_heartbeat,1,holding,9,uint16,1,\n", "", "Ch1.Varkelon_heartbeat", ""},
      {rows, "", "", ""},
      {rows + "Line3.Beat,2,holding,0,int16,1,\n", "HeartbeatVariable=Line3.Beat\n", "Line3.Beat",
       ""},
      {rows, "HeartbeatVariable=Line3.Beat\n", "",
       "[Modbus] HeartbeatVariable 'Line3.Beat' is not in the tag map @/tags.csv (varkelon-host "
       "--write-tag-map FILE --heartbeat adds it)"},
      {rows + "Ch1.Varkelon_heartbeat,1,input,9,uint16,1,\n", "", "",
       "[Modbus] HeartbeatVariable 'Ch1.Varkelon_heartbeat' is not one int16 or uint16 holding "
       "register in @/tags.csv"},
      {rows + "Ch1.Varkelon_heartbeat,1,holding,9,int32,1,\n", "", "",
       "[Modbus] HeartbeatVariable 'Ch1.Varkelon_heartbeat' is not one int16 or uint16 holding "
       "register in @/tags.csv"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    modbus::ModbusConfig config;
    std::string error;
    EXPECT_EQ(c.error.empty(), ReadWith(dir, c.map, c.section, config, error)) << c.map;
    EXPECT_EQ(InFolder(c.error, dir), error) << c.map;
    EXPECT_EQ(c.heartbeat, config.heartbeat) << c.map;
  }
}

}  // namespace
}  // namespace vk::runtime
