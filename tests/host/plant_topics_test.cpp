// What varkelon-host publishes for the plant on a real broker, read by mosquitto_sub
// and checked against the shipped JSON Schemas by Debian's python3-jsonschema.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/mqtt/broker.h"
#include "test.h"

namespace vk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kHost = VARKELON_BIN_DIR "/varkelon-host";
const std::string kStationSim = VARKELON_BIN_DIR "/varkelon-station-sim";
const std::string kSchemas = VARKELON_SOURCE_DIR "/docs/schema/";

/// One message as `mosquitto_sub -F '%U %t %p'` prints it: arrival (seconds since
/// 1970), topic, payload.
struct Received {
  double at = 0;
  std::string topic, payload;
};

std::vector<Received> Messages(const std::string& out) {
  std::vector<Received> messages;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    size_t a = line.find(' '), b = line.find(' ', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    messages.push_back(
        {std::stod(line.substr(0, a)), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return messages;
}

/// The schema's verdict on `payloads`, one document each: "" when all match.
std::string SchemaFaults(const std::string& schema, const std::vector<std::string>& payloads,
                         const TempDir& dir) {
  std::string documents;
  for (const std::string& p : payloads) documents += p + "\n";
  const std::string file = dir.File(schema + ".documents");
  WriteFile(file, documents);
  ToolRun run = RunTool("/usr/bin/python3",
                        {VARKELON_TESTS_DIR "/host/validate_json.py", kSchemas + schema, file},
                        std::chrono::seconds(30));
  return run.exit_code == 0 ? ""
                            : "exit " + std::to_string(run.exit_code) + "\n" + run.out + run.err;
}

TEST(PlantTopicsTest, SummaryAndAlarmRecordsMatchTheirSchemasAndFollowTheStations) {
  // Given a host of two stations on a broker whose second station comes only after a
  // few seconds, the summary (retained, at most once a second) should show M1:2 not in
  // order and then in order, the alarms topic its alarm raised and then cleared, the
  // state topic online and offline; every payload should match its schema.
  TempDir dir;
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string settings = dir.File("host.ini");
  WriteFile(settings, "[General]\r\nLogfilePath=" + dir.path.string() +
                          "\r\nTimerTestConnection=1\r\n[Backends]\r\nServer=mqtt\r\n[Mqtt]\r\n"
                          "Host=127.0.0.1\r\nPort=" +
                          broker.Port() + "\r\nHostId=line-7\r\nStatusMaxAge=10\r\n");
  TempDir sub_out, sim1_out, sim2_out, host_out;
  ChildProcess sub("/usr/bin/mosquitto_sub",
                   {"-h", "127.0.0.1", "-p", broker.Port(), "-q", "1", "-t",
                    "varkelon/host/line-7/#", "-F", "%U %t %p", "-W", "40"},
                   sub_out);
  ChildProcess sim1(kStationSim, {"--settings", settings, "--station", "M1:1", "--interval", "1"},
                    sim1_out);
  ChildProcess host(
      kHost, {"--settings", settings, "--station", "M1:1", "--station", "M1:2", "--run-for", "12"},
      host_out);
  ASSERT_TRUE(host.WaitForOutput("[M1_StampInspection_1] state: 3", 20s)) << host.Out();
  ASSERT_TRUE(host.WaitForOutput("alarm raised: M1:2", 20s)) << host.Out();
  ChildProcess sim2(kStationSim, {"--settings", settings, "--station", "M1:2", "--interval", "1"},
                    sim2_out);
  ASSERT_EQ(0, host.Wait(40s)) << host.Err();
  ToolRun retained = MosquittoSub(broker, "varkelon/host/line-7/summary", 1, 5);
  sim1.Signal(SIGTERM);
  sim2.Signal(SIGTERM);
  sim1.Wait(10s);
  sim2.Wait(10s);
  sub.Signal(SIGTERM);
  sub.Wait(10s);

  std::vector<std::string> summaries, records, states;
  std::vector<double> summary_times;
  for (const Received& m : Messages(sub.Out())) {
    if (m.topic == "varkelon/host/line-7/summary") {
      summaries.push_back(m.payload);
      summary_times.push_back(m.at);
    } else if (m.topic == "varkelon/host/line-7/alarms") {
      records.push_back(m.payload);
    } else if (m.topic == "varkelon/host/line-7/STATE") {
      states.push_back(m.payload);
    }
  }
  ASSERT_GE(summaries.size(), 2u) << sub.Out();
  EXPECT_EQ("", SchemaFaults("host-summary.schema.json", summaries, dir));
  EXPECT_EQ("", SchemaFaults("host-alarm.schema.json", records, dir));
  EXPECT_EQ("", SchemaFaults("host-state.schema.json", states, dir));
  // A schema that holds anything would pass the lines above: it must refuse these.
  EXPECT_NE("", SchemaFaults("host-summary.schema.json", {R"({"host":"line-7"})"}, dir));
  ASSERT_FALSE(records.empty()) << sub.Out();
  json unknown_event = json::parse(records.front());
  unknown_event["event"] = "repeated";
  EXPECT_NE("", SchemaFaults("host-alarm.schema.json", {unknown_event.dump()}, dir));

  for (size_t i = 1; i < summary_times.size(); ++i) {
    EXPECT_GE(summary_times[i] - summary_times[i - 1], 0.9)
        << "summaries " << i - 1 << " and " << i;
  }
  auto not_in_order = [](const std::string& payload, const std::string& station) {
    const json summary = json::parse(payload);
    for (const json& s : summary["not_in_order"]) {
      if (s["station"] == station) return true;
    }
    return false;
  };
  bool seen_fault = false, seen_back = false;
  for (const std::string& s : summaries) {
    if (not_in_order(s, "M1:2") && !not_in_order(s, "M1:1")) seen_fault = true;
    if (seen_fault && json::parse(s)["in_order"].size() == 2) seen_back = true;
  }
  EXPECT_TRUE(seen_fault && seen_back) << sub.Out();
  std::vector<std::string> events;
  for (const std::string& r : records) {
    json j = json::parse(r);
    if (j["station"] == "M1:2") events.push_back(j["event"]);
  }
  EXPECT_EQ((std::vector<std::string>{"raised", "cleared"}), events) << sub.Out();
  ASSERT_EQ(0, retained.exit_code) << retained.err;
  EXPECT_EQ("line-7", json::parse(retained.out)["host"]);
  ASSERT_FALSE(states.empty());
  EXPECT_TRUE(json::parse(states.front())["online"]);
  EXPECT_FALSE(json::parse(states.back())["online"]);
}

}  // namespace
}  // namespace vk::test
