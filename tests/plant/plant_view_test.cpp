// What varkelon-plant keeps of the hosts from the plant broker's messages, which are
// outside input.

#include "plant_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/clock.h"

namespace vk::plant {
namespace {

using nlohmann::json;

const DateTime kNow = FromCivil({2026, 12, 18, 21, 22, 5});

const char kSummary[] = R"({"host":"line-1","version":"0.1","since":"2026-12-18 06:00:02",
  "since_ms":1797570002000,"stations":2,
  "in_order":[{"station":"M1:1","name":"M1_StampInspection_1","status_code":3,"state":"in order"}],
  "not_in_order":[{"station":"M1:2","name":"M1_StampInspection_2","status_code":%CODE%,"state":"x"}],
  "alarms":{"high":0,"medium":1,"low":0},"links_down":[]})";

std::string Summary(int code) {
  std::string s = kSummary;
  s.replace(s.find("%CODE%"), 6, std::to_string(code));
  return s;
}

json HostOf(const PlantView& view, const std::string& id) {
  const json page = view.PageJson();
  for (const json& h : page["hosts"]) {
    if (h["host"] == id) return h;
  }
  return nullptr;
}

TEST(PlantViewTest, ClassOfAHostFollowsItsWorstStationItsLinksAndItsState) {
  // Given a host's summary with one station of each code, and its state, the host's
  // class should be the worst: a fault, then connecting, in order only when all are;
  // a link that is down is a fault, a host whose state is offline is gone.
  static const struct {
    std::string summary;
    const char* state;
    const char* expected;
  } cases[] = {
      {Summary(3), R"({"online":true,"timestamp":5})", "in_order"},
      {Summary(1), R"({"online":true,"timestamp":5})", "connecting"},
      {Summary(0), R"({"online":true,"timestamp":5})", "connecting"},
      {Summary(5), R"({"online":true,"timestamp":5})", "fault"},
      {Summary(53), R"({"online":true,"timestamp":5})", "fault"},
      {Summary(3), R"({"online":false,"timestamp":5})", "gone"},
      {"", R"({"online":true,"timestamp":5})", "unknown"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    PlantView view("varkelon");
    EXPECT_TRUE(view.Received("varkelon/host/line-1/STATE", cases[i].state, kNow)) << i;
    if (!cases[i].summary.empty()) {
      EXPECT_TRUE(view.Received("varkelon/host/line-1/summary", cases[i].summary, kNow)) << i;
    }
    EXPECT_EQ(std::string(cases[i].expected), HostOf(view, "line-1")["class"]) << i;
  }
  PlantView view("varkelon");
  std::string down = Summary(3);
  down.replace(down.find(R"("links_down":[])"), 15,
               R"("links_down":[{"link":"plc","cause":"PLC not reachable","since":"x"}])");
  ASSERT_TRUE(view.Received("varkelon/host/line-1/summary", down, kNow));
  EXPECT_EQ(json("fault"), HostOf(view, "line-1")["class"]);
}

TEST(PlantViewTest, RefusesWhatIsNotOfItsTopicsFormAndKeepsTheLastGoodOne) {
  // Given malformed payloads and topics after a good summary, each should be refused
  // and counted, and the summary shown should stay the good one.
  PlantView view("varkelon");
  ASSERT_TRUE(view.Received("varkelon/host/line-1/summary", Summary(3), kNow));
  static const struct {
    const char* topic;
    std::string payload;
  } cases[] = {
      {"varkelon/host/line-1/summary", "not json"},
      {"varkelon/host/line-1/summary", "[1,2]"},
      {"varkelon/host/line-1/summary", R"({"host":"line-1"})"},
      {"varkelon/host/line-1/summary",
       Summary(3).replace(Summary(3).find("\"stations\":2"), 12, "\"stations\":\"2\"")},
      {"varkelon/host/line-1/summary", Summary(70000)},
      {"varkelon/host/line-1/STATE", R"({"online":"yes","timestamp":5})"},
      {"varkelon/host/line-1/STATE", R"({"online":true,"timestamp":-1})"},
      {"varkelon/host/line-1/alarms", R"({"event":"raised"})"},
      {"varkelon/host/line-1/other", "{}"},
      {"varkelon/host//summary", Summary(3)},
      {"varkelon/host/li\xee"
       "e1/summary",
       Summary(3)},  // not UTF-8: no page could show it
      {"elsewhere/host/line-1/summary", Summary(3)},
      {"varkelon/host/line-1/summary", std::string(PlantView::kMaxPayloadBytes + 1, ' ')},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_FALSE(view.Received(cases[i].topic, cases[i].payload, kNow)) << i;
  }
  EXPECT_EQ(std::size(cases), view.refused());
  EXPECT_EQ(1u, view.hosts());
  EXPECT_EQ(2, HostOf(view, "line-1")["summary"]["stations"]);
}

TEST(PlantViewTest, ALateWillOfAnEarlierConnectionDoesNotMakeAHostGone) {
  // Given a host online at timestamp 20, the will of its connection at 10 arriving
  // late should leave it online; its own will (20) should make it gone.
  PlantView view("varkelon");
  ASSERT_TRUE(
      view.Received("varkelon/host/line-1/STATE", R"({"online":true,"timestamp":20})", kNow));
  ASSERT_TRUE(
      view.Received("varkelon/host/line-1/STATE", R"({"online":false,"timestamp":10})", kNow));
  EXPECT_EQ(json("online"), HostOf(view, "line-1")["state"]);
  ASSERT_TRUE(
      view.Received("varkelon/host/line-1/STATE", R"({"online":false,"timestamp":20})", kNow));
  EXPECT_EQ(json("offline"), HostOf(view, "line-1")["state"]);
  EXPECT_EQ(json("21:22:05"), HostOf(view, "line-1")["state_since"]);
}

TEST(PlantViewTest, KeepsTheNewestAlarmRecordsAndABoundedNumberOfHosts) {
  // Given more alarm records than it keeps, the newest should come first and the
  // oldest go; given more hosts than it keeps, the ones beyond should be refused.
  PlantView view("plant/line");
  for (int i = 1; i <= 8; ++i) {
    json record = {{"time", "2026-12-18 21:22:0" + std::to_string(i)},
                   {"station", "M1:1"},
                   {"cause", "c" + std::to_string(i)},
                   {"event", "raised"},
                   {"severity", "medium"}};
    ASSERT_TRUE(view.Received("plant/line/host/line-1/alarms", record.dump(), kNow));
  }
  json alarms = HostOf(view, "line-1")["alarms"];
  ASSERT_EQ(PlantView::kRecentAlarms, alarms.size());
  EXPECT_EQ(json("c8"), alarms[0]["cause"]);
  EXPECT_EQ(json("c4"), alarms.back()["cause"]);
  for (size_t i = 2; i <= PlantView::kMaxHosts; ++i) {
    ASSERT_TRUE(view.Received("plant/line/host/h" + std::to_string(i) + "/STATE",
                              R"({"online":true,"timestamp":1})", kNow));
  }
  EXPECT_FALSE(view.Received("plant/line/host/one-too-many/STATE",
                             R"({"online":true,"timestamp":1})", kNow));
  EXPECT_EQ(PlantView::kMaxHosts, view.hosts());
}

}  // namespace
}  // namespace vk::plant
