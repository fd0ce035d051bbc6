// What a connection puts back after a reconnection, when the other host of a pair may
// have written the topic while this one was away.

#include "platform/mqtt/delivered.h"

#include <gtest/gtest.h>

#include <string>

namespace vk::mqtt {
namespace {

TEST(DeliveredRecordsTest, PutsBackOnlyAnOlderCopyOfItsOwnNeverTheOtherHostsNewerOne) {
  // Given this host's records [760,...] then [763,...] delivered and acknowledged on a
  // topic, a copy handed over with a new subscription should bring [763,...] back only
  // where it is an older copy of this host's own: by the writer's properties where the
  // broker carries them, by this host's earlier payloads where it does not. The other
  // host's record (it took the line while this one was cut) stands, then and later; a
  // live message never brings ours back.
  using Origin = DeliveredRecords::Origin;
  struct Case {
    const char* what;
    const char* arrived;
    bool retained;
    Origin origin;
    bool put_back;
  };
  const Case cases[] = {
      {"an older save of ours, told", "[760,5,0,1]", true, {true, true, 1}, true},
      {"an older save of ours, not told", "[760,5,0,1]", true, {}, true},
      {"the other host's newer record, told", "[773,5,0,1]", true, {true, false, 9}, false},
      {"the other host's newer record, not told", "[773,5,0,1]", true, {}, false},
      {"the other host's record with our old counter", "[760,5,9,9]", true, {}, false},
      {"live: an echo", "[760,5,0,1]", false, {true, true, 1}, false},
      {"the same record: nothing to do", "[763,5,0,1]", true, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeliveredRecords delivered;
    DeliveredRecords::Acknowledged(delivered.Writing("t"), "[760,5,0,1]", 1);
    DeliveredRecords::Acknowledged(delivered.Writing("t"), "[763,5,0,1]", 2);
    DeliveredRecords::Verdict v =
        delivered.Arrived("t", c.arrived, c.retained, [&] { return c.origin; });
    ASSERT_EQ(c.put_back, v.put_back);
    if (v.put_back) {
      EXPECT_EQ("[763,5,0,1]", *v.keep);
    }
    if (!c.put_back && c.retained && std::string(c.arrived) != "[763,5,0,1]") {
      EXPECT_EQ(nullptr, delivered.Arrived("t", "[760,5,0,1]", true, [] { return Origin(); }).keep)
          << "another writer's copy ends the host's claim on the topic";
    }
  }
}

TEST(DeliveredRecordsTest, AfterHandingTheLineOverNothingIsPutBack) {
  // Given a record delivered, a host that gives up the line forgets it: an older copy
  // handed over later is the other host's business.
  DeliveredRecords delivered;
  DeliveredRecords::Acknowledged(delivered.Writing("t"), "[760,5]", 1);
  DeliveredRecords::Acknowledged(delivered.Writing("t"), "[763,5]", 2);
  delivered.ForgetAll();
  EXPECT_EQ(nullptr, delivered
                         .Arrived("t", "[760,5]", true,
                                  [] {
                                    return DeliveredRecords::Origin{true, true, 1};
                                  })
                         .keep);
  int known = 0;
  delivered.ForEachToPutBack([&](const auto&, auto&) { ++known; });
  EXPECT_EQ(0, known);
}

}  // namespace
}  // namespace vk::mqtt
