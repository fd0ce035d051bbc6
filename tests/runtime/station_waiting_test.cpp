// The waiting alarm: a station in order whose records do not reach the PLC.

#include "runtime/station_waiting.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "control/stamp_fixture.h"
#include "platform/qt/qt_test_app.h"
#include "runtime/alarm_responses.h"

namespace vk::runtime {
namespace {

const char kDataToPlc[] = "M1_StampInspection_3\\Data_ToPlc";
const char kHandToPlc[] = "M1_StampInspection_3\\Handshake_ToPlc";

/// A record of `length` elements with order counter `counter`.
Value Record(int counter, int length) {
  std::vector<Value> v(static_cast<size_t>(length), Value::Int16(7));
  v[0] = Value::Int16(static_cast<int16_t>(counter));
  return Value::Array(std::move(v));
}

/// Station 3 in order on the fake server and PLC, watched for records that wait;
/// `now` the seconds its checks are told.
class StationWaitingTest : public test::StampTest {
 public:
  void SetUp() override {
    test::StampTest::SetUp();
    std::string error;
    ASSERT_TRUE(languages.LoadFolder(qttest::ShippedLanguageFolder(), error)) << error;
    ASSERT_TRUE(languages.SetCurrent("en"));
    WriteSettings();
    InitStation(3);
    Tick(3);  // started, connected, the first data step
    ASSERT_EQ(1, stamp->InterfaceState.State);
    watch = std::make_unique<StationWaiting>(alarms, languages, "M1:3", *stamp);
  }
  void TearDown() override {
    watch.reset();
    test::StampTest::TearDown();
  }

  /// Checks once a second for `seconds`; the first second's check at `now` + 1.
  void CheckFor(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      now += 1;
      watch->Check(now);
    }
  }

  const Alarm* Active() const {
    return alarms.FindActive(AlarmKind::Station, "M1:3", StationWaiting::kCause);
  }

  /// The station publishes a record on `name`; `notified`: its notification comes
  /// through (else it is lost or still queued).
  void Publish(const std::string& name, int counter, bool notified) {
    server.vars[name] = Record(counter, name == kDataToPlc ? 50 : 10);
    if (notified) stamp->Orvi_ObjDataAccess_Notify(name);
  }

  /// Reads of `name` on the server fail from now on.
  void FailRead(const std::string& name) { server.fail_read.insert(name); }
  /// The station reports an error from now on, and the next tick sees it.
  void StationError() {
    server.status = Value::Int16(2);
    Tick();
  }

  size_t ServerReads() const {
    size_t reads = 0;
    for (const std::string& call : server.calls) reads += call.rfind("Read ", 0) == 0 ? 1 : 0;
    return reads;
  }

  Languages languages;
  AlarmList alarms;
  std::unique_ptr<StationWaiting> watch;
  double now = 1000;
};

TEST_F(StationWaitingTest, ARecordThatNeverReachesThePlcRaisesTheAlarmUntilItDoes) {
  // Given a station in order whose record's notification never comes through, the
  // alarm should rise once the record has waited a few checks, naming the channel,
  // while the station's status stays 3; once the record reaches the PLC it clears.
  CheckFor(1);
  Publish(kDataToPlc, 5, false);
  CheckFor(StationWaiting::kWaitingSeconds);
  EXPECT_EQ(nullptr, Active()) << "not yet waited long enough";
  CheckFor(2 * StationWaiting::kWaitingSeconds);
  const Alarm* alarm = Active();
  ASSERT_NE(nullptr, alarm);
  EXPECT_TRUE(watch->alarmed());
  EXPECT_EQ(3, stamp->CurrentValues.StatusCode);
  EXPECT_EQ(3, alarm->number);
  EXPECT_EQ("records not reaching the PLC", CauseText(*alarm, languages));
  EXPECT_EQ("transfer to the PLC", SourceText(*alarm, languages));
  EXPECT_EQ(kDataToPlc, alarm->context);
  const std::string description = DescriptionText(*alarm, languages);
  EXPECT_NE(std::string::npos, description.find("for the PLC wait (Data)")) << description;
  EXPECT_EQ(description, alarm->description);
  EXPECT_NE(std::string::npos, ResponseText(*alarm, languages).find("Reset"));
  EXPECT_EQ(Severity::Medium, alarm->severity);
  EXPECT_EQ(1u, alarms.raised_per_cause().at("station_records_waiting"));
  const size_t plc_writes = Plc().writes.size();

  stamp->Orvi_ObjDataAccess_Notify(kDataToPlc);  // it comes through at last
  EXPECT_GT(Plc().writes.size(), plc_writes);
  CheckFor(1);
  EXPECT_EQ(nullptr, Active());
  EXPECT_FALSE(watch->alarmed());
  EXPECT_EQ(1u, alarms.size());
}

/// A station that should raise no waiting alarm: what is done before, and each second.
struct QuietCase {
  const char* name;
  std::function<void(StationWaitingTest&)> setup;
  std::function<void(StationWaitingTest&, int second)> each_second;
};

void PrintTo(const QuietCase& c, std::ostream* out) { *out << c.name; }

class StationWaitingQuietTest : public StationWaitingTest,
                                public ::testing::WithParamInterface<QuietCase> {};

TEST_P(StationWaitingQuietTest, RaisesNothing) {
  // Given records that come through every second, a station that publishes nothing, a
  // record taken and published again unchanged, a server that cannot be read, or a
  // station out of order with a record waiting (its status alarm tells), no waiting
  // alarm should rise; an idle station's server is read at most once per waiting time.
  const QuietCase& c = GetParam();
  if (c.setup) c.setup(*this);
  const size_t reads_before = ServerReads();
  for (int second = 0; second < 6 * StationWaiting::kWaitingSeconds; ++second) {
    if (c.each_second) c.each_second(*this, second);
    CheckFor(1);
    ASSERT_FALSE(watch->alarmed()) << "second " << second;
  }
  EXPECT_EQ(nullptr, Active());
  if (!c.each_second) {  // the control reads nothing itself meanwhile
    EXPECT_LE(ServerReads() - reads_before, 2u * 6) << "two channels, once per waiting time";
  }
}

const QuietCase kQuietCases[] = {
    {"Flowing", nullptr,
     [](StationWaitingTest& fixture, int second) {
       fixture.Publish(second % 2 ? kDataToPlc : kHandToPlc, 10 + second, true);
     }},
    {"Idle", nullptr, nullptr},
    {"PublishedAgain",
     [](StationWaitingTest& fixture) {
       fixture.Publish(kHandToPlc, 4, true);
       fixture.Publish(kHandToPlc, 4, false);
     },
     nullptr},
    {"Unreadable",
     [](StationWaitingTest& fixture) {
       fixture.Publish(kDataToPlc, 5, false);
       fixture.FailRead(kDataToPlc);
     },
     nullptr},
    {"OutOfOrder",
     [](StationWaitingTest& fixture) {
       fixture.Publish(kDataToPlc, 5, false);
       fixture.StationError();
     },
     nullptr},
};

std::string QuietCaseName(const ::testing::TestParamInfo<QuietCase>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, StationWaitingQuietTest, ::testing::ValuesIn(kQuietCases),
                         QuietCaseName);

TEST_F(StationWaitingTest, AnAlarmClearsWhenTheStationLeavesTheExchange) {
  // Given the alarm raised, a station that then goes out of order (its status alarm
  // tells from then on) or terminates should clear it.
  Publish(kDataToPlc, 5, false);
  CheckFor(3 * StationWaiting::kWaitingSeconds);
  ASSERT_TRUE(watch->alarmed());
  bool terminate = true;
  stamp->Terminate(terminate);
  CheckFor(1);
  EXPECT_FALSE(watch->alarmed());
  EXPECT_EQ(nullptr, Active());
}

}  // namespace
}  // namespace vk::runtime
