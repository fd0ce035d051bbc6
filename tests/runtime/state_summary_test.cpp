// What a host's header says of all its stations at once: the ranking and wording of
// their states.

#include "runtime/state_summary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vk::runtime {
namespace {

const std::string kDot = "  \xC2\xB7  ";

TEST(StateSummaryTest, RanksAndWordsTheStatesWithTheConnectionsFirst) {
  // Given started stations, connection notices and a flood, should name the notices
  // first, then the flood, then per state word its count, faults first by code, then
  // connecting, starting, in order last and without names; the worst state colours
  // it, a notice counting as a fault; it shows once there is anything to say.
  Languages languages;
  std::string error;
  ASSERT_TRUE(languages.LoadFolder(VARKELON_SOURCE_DIR "/lang", error)) << error;
  ASSERT_TRUE(languages.SetCurrent("en"));
  static const struct {
    std::vector<StationState> started;
    std::vector<std::string> notices;
    std::optional<AlarmFlood> flood;
    bool no_stations;
    std::string text;
    StateClass worst;
    bool shown;
  } cases[] = {
      {{{"M1:1", 3},
        {"M1:2", 5},
        {"M1:3", 0},
        {"M1:4", 1},
        {"M1:5", 53},
        {"M1:6", 4},
        {"M1:7", 3},
        {"M1:8", 4}},
       {},
       std::nullopt,
       false,
       "no server: 2 (M1:6, M1:8)" + kDot + "transfer fault: 1 (M1:2)" + kDot +
           "station error 53: 1 (M1:5)" + kDot + "connecting: 1 (M1:4)" + kDot +
           "starting: 1 (M1:3)" + kDot + "in order: 2",
       StateClass::Fault,
       true},
      {{{"A:1", 3}, {"A:2", 2}, {"A:3", 1}},
       {},
       std::nullopt,
       false,
       "connecting: 1 (A:3)" + kDot + "connected: 1 (A:2)" + kDot + "in order: 1",
       StateClass::Connecting,
       true},
      {{{"A:1", 3}},
       {"PLC not reachable since 20:23:09"},
       AlarmFlood{12, 1},
       false,
       "PLC not reachable since 20:23:09" + kDot + "alarm flood: 12 alarms in 1 minute" + kDot +
           "in order: 1",
       StateClass::Fault,
       true},
      {{}, {}, std::nullopt, false, "", StateClass::Starting, false},
      {{}, {}, std::nullopt, true, "", StateClass::Starting, true},
      {{},
       {"broker not reachable"},
       std::nullopt,
       false,
       "broker not reachable",
       StateClass::Fault,
       true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    StateSummary s = SummariseStates(c.started, c.notices, c.flood, c.no_stations, languages);
    EXPECT_EQ(c.text, s.text) << i;
    EXPECT_EQ(c.worst, s.worst) << i;
    EXPECT_EQ(c.shown, s.shown) << i;
  }
}

}  // namespace
}  // namespace vk::runtime
