// What a host tells the plant: its summary and its alarm records, and when it
// publishes them on a connection that may be down.

#include "runtime/plant_summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "alarm_fixture.h"
#include "platform/runtime_error.h"

namespace vk::test {
namespace {

using nlohmann::json;
using runtime::PlantPublisher;
using runtime::SummaryStation;
using namespace std::chrono_literals;

/// The connection as the publisher sees it: what it took, and whether it is up.
struct RecordingLink {
  struct Sent {
    std::string topic, payload;
    bool retain;
  };
  std::vector<Sent> sent;
  bool up = true;
  PlantPublisher::Link Link() {
    return {[this](const std::string& topic, const std::string& payload, bool retain) {
              if (!up) throw RuntimeError(1101, "MQTT broker not connected: test", "MQTT");
              sent.push_back({topic, payload, retain});
            },
            [this] { return up; }};
  }
  std::vector<json> On(const std::string& topic) const {
    std::vector<json> out;
    for (const Sent& s : sent) {
      if (s.topic == topic) out.push_back(json::parse(s.payload));
    }
    return out;
  }
};

class PlantSummaryTest : public AlarmFixture {
 protected:
  PlantPublisher& Publisher() {
    runtime::HostFacts host{"line-7", "0.1", clock.now, 1798000000000};
    publisher = std::make_unique<PlantPublisher>(
        "varkelon/host/line-7/", host, link.Link(), alarms, languages, [this] { return stations; },
        [this] { return steady; });
    alarms.AddListener(publisher.get());
    return *publisher;
  }
  void TearDown() override {
    if (publisher) alarms.RemoveListener(publisher.get());
    AlarmFixture::TearDown();
  }

  runtime::AlarmList alarms;
  RecordingLink link;
  std::vector<SummaryStation> stations{{"M1:1", "M1_StampInspection_1", 3},
                                       {"M1:2", "M1_StampInspection_2", 5},
                                       {"M1:3", "M1_StampInspection_3", 3}};
  std::chrono::steady_clock::time_point steady{};
  std::unique_ptr<PlantPublisher> publisher;
};

TEST_F(PlantSummaryTest, SummaryNamesTheStationsInOrderAndNotTheAlarmsAndTheLinksDown) {
  // Given three stations, one in a transfer fault, and the PLC's connection alarm,
  // the summary should list the stations in order and the one not, in the host's
  // order with names, codes and words, the active alarms per severity, the PLC as a
  // link that is down, the version and since when; and no role without a pair.
  runtime::Alarm plc;
  plc.kind = runtime::AlarmKind::Connection;
  plc.cause = "plc";
  plc.cause_text = "@Varkelon.Alarm.PlcNotReachable";
  plc.cause_values = {{"endpoint", "127.0.0.1:1502"}};
  plc.severity = runtime::Severity::High;
  alarms.Raise(plc);
  runtime::Alarm station = StationAlarm("M1:2", 5);
  station.severity = runtime::Severity::Medium;
  alarms.Raise(station);
  json j = json::parse(runtime::SummaryPayload({"line-7", "0.1", clock.now, 1798000000000},
                                               stations, alarms, languages));
  EXPECT_EQ("line-7", j["host"]);
  EXPECT_EQ("0.1", j["version"]);
  EXPECT_EQ("2026-12-18 21:22:05", j["since"]);
  EXPECT_EQ(1798000000000, j["since_ms"]);
  EXPECT_EQ(3, j["stations"]);
  EXPECT_EQ(json::parse(R"([{"station":"M1:1","name":"M1_StampInspection_1","status_code":3,
                             "state":"in order"},
                            {"station":"M1:3","name":"M1_StampInspection_3","status_code":3,
                             "state":"in order"}])"),
            j["in_order"]);
  EXPECT_EQ(json::parse(R"([{"station":"M1:2","name":"M1_StampInspection_2","status_code":5,
                             "state":"transfer fault"}])"),
            j["not_in_order"]);
  EXPECT_EQ(json::parse(R"({"high":1,"medium":1,"low":0})"), j["alarms"]);
  ASSERT_EQ(1u, j["links_down"].size());
  EXPECT_EQ("plc", j["links_down"][0]["link"]);
  EXPECT_EQ("PLC not reachable: 127.0.0.1:1502", j["links_down"][0]["cause"]);
  EXPECT_FALSE(j.contains("role"));
  EXPECT_FALSE(j.contains("flood"));
}

TEST_F(PlantSummaryTest, AlarmRecordsCarryTheJournalsFieldsAsTheyHappen) {
  // Given a station's alarm raised, cleared and acknowledged, three records should go
  // out on the alarms topic at once, not retained, each with the journal's fields.
  Publisher();
  uint64_t id = alarms.Raise(StationAlarm("M1:2", 5));
  clock.Advance(4);
  alarms.Clear(runtime::AlarmKind::Station, "M1:2", "status");
  clock.Advance(3);
  alarms.Acknowledge(id, "anna@line7");
  std::vector<json> records = link.On("varkelon/host/line-7/alarms");
  ASSERT_EQ(3u, records.size());
  static const struct {
    const char* event;
    const char* time;
    const char* end;
    const char* by;
  } cases[] = {
      {"raised", "2026-12-18 21:22:05", "", ""},
      {"cleared", "2026-12-18 21:22:09", "2026-12-18 21:22:09", ""},
      {"acknowledged", "2026-12-18 21:22:12", "2026-12-18 21:22:09", "anna@line7"},
  };
  for (size_t i = 0; i < 3; ++i) {
    const json& r = records[i];
    EXPECT_EQ(cases[i].event, r["event"]) << i;
    EXPECT_EQ(cases[i].time, r["time"]) << i;
    EXPECT_EQ(cases[i].end, r["end"]) << i;
    EXPECT_EQ(cases[i].by, r["by"]) << i;
    EXPECT_EQ("line-7", r["host"]) << i;
    EXPECT_EQ("M1:2", r["station"]) << i;
    EXPECT_EQ(5, r["number"]) << i;
    EXPECT_EQ(id, r["alarm"]) << i;
    EXPECT_EQ("transfer fault (5)", r["cause"]) << i;
    EXPECT_EQ("status code", r["source"]) << i;
    EXPECT_EQ("2026-12-18 21:22:05", r["first"]) << i;
    EXPECT_EQ(UnixMs(clock.now) - (i == 0 ? 7000 : i == 1 ? 3000 : 0), r["timestamp"]);
  }
  for (const auto& s : link.sent) EXPECT_FALSE(s.retain && s.topic.ends_with("/alarms"));
}

TEST_F(PlantSummaryTest, RecordsWaitInOrderWhileTheConnectionIsDownAndTheOldestBeyondTheLimitGo) {
  // Given the connection down while alarms come and go, nothing should be lost up to
  // the limit: the records should go out in their order once it is up, and beyond
  // the limit the oldest are dropped and counted.
  PlantPublisher& p = Publisher();
  link.up = false;
  for (int i = 1; i <= 3; ++i) alarms.Raise(StationAlarm("M1:" + std::to_string(i), 5));
  EXPECT_TRUE(link.sent.empty());
  EXPECT_EQ(3u, p.waiting());
  link.up = true;
  p.Check();
  std::vector<json> records = link.On(p.alarms_topic());
  ASSERT_EQ(3u, records.size());
  for (int i = 0; i < 3; ++i) EXPECT_EQ("M1:" + std::to_string(i + 1), records[i]["station"]);
  EXPECT_EQ(0u, p.waiting());

  link.up = false;
  link.sent.clear();
  for (size_t i = 0; i < PlantPublisher::kMaxWaiting + 5; ++i) {
    alarms.Raise(StationAlarm("M2:" + std::to_string(i), 5));
  }
  EXPECT_EQ(PlantPublisher::kMaxWaiting, p.waiting());
  EXPECT_EQ(5u, p.dropped());
  link.up = true;
  p.Check();
  records = link.On(p.alarms_topic());
  ASSERT_EQ(PlantPublisher::kMaxWaiting, records.size());
  EXPECT_EQ("M2:5", records.front()["station"]);
}

TEST_F(PlantSummaryTest,
       SummaryGoesOutRetainedOnChangeAtMostOnceASecondAndAgainAfterAReconnection) {
  // Given the publisher checked every 250 ms, the summary should go out retained at
  // once, not again while nothing changes, a change within the second only once the
  // second is over, and the same summary again once the connection came back.
  PlantPublisher& p = Publisher();
  auto summaries = [&] { return link.On(p.summary_topic()).size(); };
  p.Check();
  ASSERT_EQ(1u, summaries());
  EXPECT_TRUE(link.sent.back().retain);
  steady += 250ms;
  p.Check();
  EXPECT_EQ(1u, summaries());  // nothing changed
  stations[0].status_code = 5;
  p.Check();
  EXPECT_EQ(1u, summaries());  // changed, but within the second
  steady += 750ms;
  p.Check();
  ASSERT_EQ(2u, summaries());
  EXPECT_EQ(5, link.On(p.summary_topic()).back()["not_in_order"][0]["status_code"]);
  steady += 5s;
  p.Check();
  EXPECT_EQ(2u, summaries());
  link.up = false;
  p.Check();
  link.up = true;
  p.Check();
  EXPECT_EQ(3u, summaries());  // the broker may have lost it
}

}  // namespace
}  // namespace vk::test
