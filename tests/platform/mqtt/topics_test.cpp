// Server variable names as topics.

#include "platform/mqtt/topics.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/mqtt/mqtt_errors.h"

namespace vk::mqtt {
namespace {

TEST(TopicsTest, VariablesAndStatusesBecomeTopicsUnderThePrefix) {
  // Given the names Init builds, each should map to PREFIX/STATION/CHANNEL, under a
  // plain, a multi-level and an empty prefix, and be subscribed as that topic exactly:
  // no wildcard, so nothing a neighbour publishes beside it reaches the host.
  struct Case {
    const char* prefix;
    const char* name;
    const char* topic;
  };
  const Case cases[] = {
      {"varkelon", "M1_StampInspection_1\\Data_ToPlc", "varkelon/M1_StampInspection_1/Data_ToPlc"},
      {"varkelon", "M1_StampInspection_1\\Handshake_FromPlc",
       "varkelon/M1_StampInspection_1/Handshake_FromPlc"},
      {"plant/line2", "M-2.a_StampInspection_-7\\Data_FromPlc",
       "plant/line2/M-2.a_StampInspection_-7/Data_FromPlc"},
      {"", "S\\Data_ToPlc", "S/Data_ToPlc"},
  };
  for (const Case& c : cases) {
    VariableTopic t = TopicOfVariable(c.prefix, c.name);
    EXPECT_EQ(c.topic, t.topic) << c.name;
    EXPECT_EQ(c.topic, t.filter) << c.name;
  }
  VariableTopic s = TopicOfStatus("varkelon", "M1_StampInspection_1");
  EXPECT_EQ("varkelon/M1_StampInspection_1/Status", s.topic);
  EXPECT_EQ(s.topic, s.filter);
  EXPECT_EQ("M1_StampInspection_1", s.station);
}

TEST(TopicsTest, TheHostsOwnTopicsLieUnderItsId) {
  // Given host id line-7, the first connection's state should be the host's, the
  // others' under connection/N, and a station's pointer to its state under station/.
  EXPECT_EQ("varkelon/host/line-7/STATE", HostStateTopic("varkelon", "line-7"));
  EXPECT_EQ("varkelon/host/line-7/STATE", HostStateTopic("varkelon", "line-7", 1));
  EXPECT_EQ("p/l2/host/line-7/connection/3/STATE", HostStateTopic("p/l2", "line-7", 3));
  EXPECT_EQ("varkelon/host/line-7/connection/2/sync", SyncTopic("varkelon", "line-7", 2));
  EXPECT_EQ("varkelon/host/line-7/station/M1_StampInspection_4",
            StationStateTopic("varkelon", "line-7", "M1_StampInspection_4"));
}

TEST(TopicsTest, RefusesNamesThatMakeNoTopicBeforeTheyAreUsed) {
  // Given names with MQTT's forbidden characters, no station part, or not UTF-8,
  // the mapping should raise kBadName with the name (escaped) and the reason.
  struct Case {
    std::string name;
    const char* reason;
  };
  const Case cases[] = {
      {"M1+\\Data_ToPlc", "'+' or '#'"},
      {"M1\\Data#", "'+' or '#'"},
      {std::string("M1\0X\\Data_ToPlc", 15), "NUL"},
      {"M1_Data_ToPlc", "STATION\\CHANNEL"},
      {"\\Data_ToPlc", "STATION\\CHANNEL"},
      {"M1\\", "STATION\\CHANNEL"},
      {"M1\\a\\b", "STATION\\CHANNEL"},
      {"M1\xFF\\Data_ToPlc", "UTF-8"},
  };
  for (const Case& c : cases) {
    try {
      TopicOfVariable("varkelon", c.name);
      ADD_FAILURE() << c.reason;
    } catch (const RuntimeError& e) {
      EXPECT_EQ(mqtterr::kBadName, e.number()) << e.description();
      EXPECT_EQ("MQTT", e.source());
      EXPECT_NE(std::string::npos, e.description().find(c.reason)) << e.description();
      EXPECT_EQ(std::string::npos, e.description().find('\0')) << c.reason;
    }
  }
  for (const std::string& station : {std::string("A#"), std::string(""), std::string("A\\B")}) {
    EXPECT_THROW(TopicOfStatus("varkelon", station), RuntimeError) << station;
  }
  EXPECT_THROW(TopicOfVariable("plant/+", "M1\\Data_ToPlc"), RuntimeError);
  EXPECT_NE("", PrefixFault("a/#"));
  EXPECT_EQ("", PrefixFault("plant/line2"));
}

}  // namespace
}  // namespace vk::mqtt
