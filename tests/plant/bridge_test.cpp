// A line's mosquitto bridged to the plant's by the shipped bridge configuration (TLS
// with a CA the test makes, a login, the shipped ACL on the plant broker), three
// varkelon-host on the line broker: what reaches the plant, and what does not come
// back.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/mqtt/authority.h"
#include "platform/mqtt/broker.h"
#include "test.h"

namespace vk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kHost = VARKELON_BIN_DIR "/varkelon-host";
const std::string kStationSim = VARKELON_BIN_DIR "/varkelon-station-sim";
const std::string kPackaging = VARKELON_SOURCE_DIR "/packaging/mosquitto/";
const std::string kLinePassword = "line-7-Pa55";
const std::string kPagePassword = "plant-Pa55";
const std::string kIntruderPassword = "intruder-Pa55";

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

/// The lines of a configuration file that say something (no comments, no blanks).
std::vector<std::string> ConfigLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  }
  return lines;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca.Make() && ca.Sign("plant", "localhost"));
    for (const auto& [user, password] :
         {std::pair{"line-7", kLinePassword}, std::pair{"varkelon-plant", kPagePassword},
          std::pair{"intruder", kIntruderPassword}}) {
      std::vector<std::string> args = {"-b", passwords, user, password};
      if (user == std::string("line-7")) args.insert(args.begin(), "-c");
      ToolRun run = RunTool("/usr/bin/mosquitto_passwd", args);
      ASSERT_EQ(0, run.exit_code) << run.err;
    }
    // The shipped ACL, and a plant-side user who may write anything (a tool, a
    // mistake): even its writes must not reach the line.
    WriteFile(acl,
              ReadFile(kPackaging + "plant-broker.acl") + "\nuser intruder\ntopic readwrite #\n");
    BrokerOptions plant_options;
    plant_options.allow_anonymous = false;
    plant_options.listener_lines = {"cafile " + ca.Crt("ca"), "certfile " + ca.Crt("plant"),
                                    "keyfile " + ca.Key("plant"), "password_file " + passwords,
                                    "acl_file " + acl};
    plant = std::make_unique<Broker>(plant_options);
    ASSERT_TRUE(plant->Start()) << plant->Log();

    std::string bridge = ReadFile(kPackaging + "plant-bridge.conf");
    bridge = Replaced(bridge, "LINE_ID", "line-7");
    bridge = Replaced(bridge, "PLANT_ADDRESS", "127.0.0.1:" + plant->Port());
    bridge = Replaced(bridge, "LINE_PASSWORD", kLinePassword);
    bridge = Replaced(bridge, "PLANT_CA_FILE", ca.Crt("ca"));
    BrokerOptions line_options;
    line_options.listener_lines = ConfigLines(bridge);
    line = std::make_unique<Broker>(line_options);
    ASSERT_TRUE(line->Start()) << line->Log();
  }

  /// mosquitto_sub on the plant broker as `user`, over TLS: `count` messages of
  /// `topic` within `seconds`, "TOPIC PAYLOAD" a line.
  ToolRun PlantSub(const std::string& user, const std::string& password, const std::string& topic,
                   int count, int seconds) {
    return RunTool(
        "/usr/bin/mosquitto_sub",
        {"-h", "127.0.0.1", "-p", plant->Port(), "--cafile", ca.Crt("ca"), "-u", user, "-P",
         password, "-t", topic, "-v", "-C", std::to_string(count), "-W", std::to_string(seconds)},
        std::chrono::seconds(seconds + 5));
  }

  std::string Settings(const std::string& id) {
    const std::string file = dir.File(id + ".ini");
    WriteFile(file, "[General]\r\nLogfilePath=" + dir.path.string() +
                        "\r\nTimerTestConnection=1\r\n[Backends]\r\nServer=mqtt\r\n[Mqtt]\r\n"
                        "Host=127.0.0.1\r\nPort=" +
                        line->Port() + "\r\nHostId=" + id + "\r\nClientId=varkelon-" + id + "\r\n");
    return file;
  }

  TempDir dir;
  Authority ca{dir, "plant"};
  std::string passwords = dir.File("passwords");
  std::string acl = dir.File("plant.acl");
  std::unique_ptr<Broker> plant, line;
};

TEST_F(BridgeTest, ThePlantSeesEveryHostsSummaryAndAlarmsAndNothingElseAndWritesNeverReachTheLine) {
  // Given three hosts on the line broker (line-7a's station played by the simulator,
  // so stations' records flow on the line), the plant broker should show the three
  // hosts' state, summary and alarm records, to varkelon-plant's login as well, and no
  // other topic; what a plant-side client writes, on the hosts' topics or a station's,
  // should never reach the line.
  TempDir sim_out, out_a, out_b, out_c;
  ChildProcess sim(kStationSim,
                   {"--settings", Settings("line-7a"), "--station", "L7:1", "--interval", "1"},
                   sim_out);
  ChildProcess a(kHost, {"--settings", Settings("line-7a"), "--station", "L7:1"}, out_a);
  ChildProcess b(kHost, {"--settings", Settings("line-7b"), "--station", "L7:2"}, out_b);
  ChildProcess c(kHost, {"--settings", Settings("line-7c"), "--station", "L7:3"}, out_c);
  ASSERT_TRUE(a.WaitForOutput("[L7_StampInspection_1] state: 3", 20s)) << a.Out();
  ASSERT_TRUE(b.WaitForOutput("alarm raised: L7:2", 20s)) << b.Out();
  ASSERT_TRUE(c.WaitForOutput("alarm raised: L7:3", 20s)) << c.Out();

  // Everything the plant holds and gets for a few seconds, seen by a user who may read all.
  ToolRun everything = PlantSub("intruder", kIntruderPassword, "#", 1000, 4);
  std::set<std::string> topics;
  std::istringstream lines(everything.out);
  for (std::string l; std::getline(lines, l);) topics.insert(l.substr(0, l.find(' ')));
  const std::regex allowed("varkelon/host/line-7[abc]/(STATE|summary|alarms)");
  for (const std::string& t : topics) {
    EXPECT_TRUE(std::regex_match(t, allowed)) << "on the plant: " << t << "\n" << everything.out;
  }
  for (const char* host : {"line-7a", "line-7b", "line-7c"}) {
    for (const char* kind : {"STATE", "summary"}) {
      EXPECT_EQ(1u, topics.count(std::string("varkelon/host/") + host + "/" + kind))
          << host << " " << kind << "\n"
          << everything.out;
    }
  }
  // varkelon-plant's own login reads the retained summaries (the ACL lets it).
  ToolRun summaries = PlantSub("varkelon-plant", kPagePassword, "varkelon/host/+/summary", 3, 5);
  ASSERT_EQ(0, summaries.exit_code) << summaries.err;
  EXPECT_NE(std::string::npos, summaries.out.find("\"not_in_order\":[{\"station\":\"L7:2\""))
      << summaries.out;

  // A fault cleared on the line: its records reach the plant as they happen.
  TempDir alarms_out, sim2_out;
  ChildProcess alarms_sub(
      "/usr/bin/mosquitto_sub",
      {"-h", "127.0.0.1", "-p", plant->Port(), "--cafile", ca.Crt("ca"), "-u", "varkelon-plant",
       "-P", kPagePassword, "-t", "varkelon/host/+/alarms", "-v", "-W", "15"},
      alarms_out);
  ASSERT_TRUE(WaitUntil([&] { return plant->Log().find("u'varkelon-plant'") != std::string::npos; },
                        5000ms))
      << plant->Log();
  ChildProcess sim2(kStationSim,
                    {"--settings", Settings("line-7b"), "--station", "L7:2", "--interval", "1"},
                    sim2_out);
  ASSERT_TRUE(alarms_sub.WaitForOutput("\"event\":\"cleared\"", 20s)) << alarms_sub.Out();
  EXPECT_NE(std::string::npos, alarms_sub.Out().find("varkelon/host/line-7b/alarms {"))
      << alarms_sub.Out();
  alarms_sub.Signal(SIGTERM);

  // Writes on the plant side, retained: the hosts' topics and a station's.
  const std::string station_topic = "varkelon/L7_StampInspection_1/Data_FromPlc";
  for (const std::string& topic : {station_topic, std::string("varkelon/host/line-7a/summary"),
                                   std::string("varkelon/host/line-7a/STATE")}) {
    ToolRun pub =
        RunTool("/usr/bin/mosquitto_pub",
                {"-h", "127.0.0.1", "-p", plant->Port(), "--cafile", ca.Crt("ca"), "-u", "intruder",
                 "-P", kIntruderPassword, "-q", "1", "-r", "-t", topic, "-m", "[666]"});
    ASSERT_EQ(0, pub.exit_code) << pub.err;
  }
  // varkelon-plant's login may not write at all: the broker drops it.
  RunTool("/usr/bin/mosquitto_pub",
          {"-h", "127.0.0.1", "-p", plant->Port(), "--cafile", ca.Crt("ca"), "-u", "varkelon-plant",
           "-P", kPagePassword, "-q", "1", "-r", "-t", "varkelon/host/x/summary", "-m", "{}"});
  ToolRun back = MosquittoSub(*line, "#", 1000, 3, {"-v"});
  EXPECT_EQ(std::string::npos, back.out.find("[666]")) << back.out;
  EXPECT_EQ(std::string::npos, back.out.find("varkelon/host/x/")) << back.out;
  EXPECT_EQ(std::string::npos, sim.Out().find("666")) << sim.Out();
  ToolRun denied = PlantSub("intruder", kIntruderPassword, "varkelon/host/x/summary", 1, 2);
  EXPECT_EQ(std::string::npos, denied.out.find("{}")) << denied.out;

  for (ChildProcess* p : {&a, &b, &c, &sim, &sim2}) p->Signal(SIGTERM);
  for (ChildProcess* p : {&a, &b, &c}) EXPECT_EQ(0, p->Wait(30s)) << p->Err();
  sim.Wait(10s);
  sim2.Wait(10s);
}

}  // namespace
}  // namespace vk::test
