// What a connection puts back after a reconnection.

#include "platform/mqtt/delivered.h"

#include <gtest/gtest.h>

#include <string>

namespace vk::mqtt {
namespace {

TEST(DeliveredRecordsTest, PutsBackOnlyWhereTheBrokerHoldsAnOlderCopy) {
  // Given a record [763,...] delivered and acknowledged on a topic, what arrives there
  // with a new subscription (retained) or live should bring ours back only where the
  // broker holds an older copy; a newer counter (16-bit order, across the wrap) or a
  // live message is another client's, and ours is not put back, then or later.
  struct Case {
    const char* ours;
    const char* arrived;
    bool retained;
    bool put_back;
  };
  const Case cases[] = {
      {"[763,5,0,1]", "[760,5,0,1]", true, true},    // an older save restored
      {"[763,5,0,1]", "[0,0,0,0]", true, true},      // a station's declaration of zeros
      {"[763,5,0,1]", "not a record", true, true},   // no counter to compare: ours
      {"[763,5,0,1]", "[773,5,0,1]", true, false},   // the other host delivered since
      {"[65535,5,0,1]", " [ 2,5]", true, false},     // newer across the wrap
      {"[2,5,0,1]", "[65535,5]", true, true},        // older across the wrap
      {"[763,5,0,1]", "[760,5,0,1]", false, false},  // live: another client's
      {"[763,5,0,1]", "[763,5,0,1]", true, false},   // the same: nothing to do
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ours) + " then " + c.arrived);
    DeliveredRecords delivered;
    DeliveredRecords::Acknowledged(delivered.Writing("t"), c.ours);
    const std::string* back = delivered.Arrived("t", c.arrived, c.retained);
    ASSERT_EQ(c.put_back, back != nullptr);
    if (back != nullptr) {
      EXPECT_EQ(c.ours, *back);
    } else if (std::string(c.ours) != c.arrived) {
      EXPECT_EQ(nullptr, delivered.Arrived("t", "[1,5]", true)) << "forgotten";
    }
  }
}

}  // namespace
}  // namespace vk::mqtt
