#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "transfer/transfer_fixture.h"

namespace vk::test {
namespace {

using Names = std::vector<std::string>;

const std::string kOwnContext = std::string(kCaller) + ".DatenPLCtoOrvi";

class FromPlcTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    // The send buffers as the full transfer left them: the server variables' size.
    table(1).FromPlcBuffer = Value::Int16Zeros(50);
    table(2).FromPlcBuffer = Value::Int16Zeros(10);
    FakePlc& p = Plc();
    p.vars = {{kDataVs, Ramp(50, 300)},
              {kHandVs, Ramp(10, 400)},
              {kDataVsAuf, Value::Int32(7)},
              {kHandVsAuf, Value::Int32(0)}};
  }

  void Run() { DatenPLCtoOrvi(access.get(), r, table, &language, kCaller); }

  /// Clears what the fakes recorded, between calls.
  void Forget() {
    server.writes.clear();
    server.calls.clear();
    Plc().reads.clear();
    reports.clear();
    r.CommLineInput.clear();
  }
};

TEST_F(FromPlcTest, FirstCallDeliversEveryEntryWithANonZeroCounter) {
  // Given a Data counter of 7 and a Hand counter of 0 on the first call, should
  // deliver Data once, with the PLC's array and the timeout, and keep its counter.
  Run();
  EXPECT_EQ(server.calls, Names({std::string("Write ") + kDataFromPlc + " 7"}));
  ASSERT_EQ(server.writes.size(), 1u);
  EXPECT_EQ(server.writes[0].second, Ramp(50, 300));
  EXPECT_EQ(table(1).FromPlcData, Ramp(50, 300));
  EXPECT_EQ(r.LastFromPlcCounter(1), 7);
  EXPECT_EQ(r.LastFromPlcCounter(2), 0);
  EXPECT_EQ(Plc().reads, Names({kDataVsAuf, kDataVs, kHandVsAuf}));
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(r.State, 1);

  EXPECT_EQ(r.CommLineInput, "21:22:05 DataPLCtoOrvi Data");
}

TEST_F(FromPlcTest, UnchangedCounterShowsNothingAndWritesNothing) {
  // Given a second call with the same counters, should neither write nor show a
  // communication line, reading only the counters.
  Run();
  Forget();
  Run();
  EXPECT_TRUE(server.writes.empty());
  EXPECT_EQ(Plc().reads, Names({kDataVsAuf, kHandVsAuf}));
  EXPECT_EQ(r.CommLineInput, "");
}

TEST_F(FromPlcTest, DeliversWheneverTheCounterDiffersFromTheLastDelivered) {
  // Given counters 7, 7, 8, 7 on successive calls, should deliver on the first, the
  // third and the fourth, since only inequality with the last delivered counts.
  const std::pair<int, bool> calls[] = {{7, true}, {7, false}, {8, true}, {7, true}};
  for (const auto& [counter, delivered] : calls) {
    Forget();
    Plc().vars[kDataVsAuf] = Value::Int32(counter);
    Run();
    EXPECT_EQ(ServerWriteNames(), delivered ? Names({kDataFromPlc}) : Names()) << counter;
    EXPECT_EQ(r.LastFromPlcCounter(1), counter);
  }
}

TEST_F(FromPlcTest, CountersOfEveryKindCompareAsNumbers) {
  // Given 16-bit, 32-bit and floating counters, should store each as a floating value
  // and treat the same number in another kind as unchanged.
  const struct {
    Value counter;
    bool delivered;
    double stored;
  } calls[] = {
      {Value::Int16(3), true, 3},           {Value::Int32(3), false, 3},
      {Value::Double(3.0), false, 3},       {Value::Double(7.5), true, 7.5},
      {Value::Int32(100000), true, 100000}, {Value::Int32(-100000), true, -100000},
  };
  for (const auto& c : calls) {
    Forget();
    Plc().vars[kDataVsAuf] = c.counter;
    Run();
    EXPECT_EQ(ServerWriteNames(), c.delivered ? Names({kDataFromPlc}) : Names())
        << c.counter.Describe();
    EXPECT_EQ(r.LastFromPlcCounter(1), c.stored) << c.counter.Describe();
    EXPECT_TRUE(reports.empty());
  }
}

TEST_F(FromPlcTest, LongerPlcArrayIsCutToTheSendBuffer) {
  // Given a PLC array longer than the send buffer, should write the buffer's size.
  Plc().vars[kDataVs] = Ramp(60, 300);
  Run();
  ASSERT_EQ(server.writes.size(), 1u);
  EXPECT_EQ(server.writes[0].second, Ramp(50, 300));
  EXPECT_TRUE(reports.empty());
}

TEST_F(FromPlcTest, ShorterPlcArrayKeepsTheBufferTopAndReportsEachMissingElement) {
  // Given a PLC array five elements short of the send buffer, should keep the
  // buffer's upper elements, report each missing index once, and still write.
  table(1).FromPlcBuffer = Ramp(50, 900);
  Plc().vars[kDataVs] = Ramp(45, 300);
  Run();
  ASSERT_EQ(server.writes.size(), 1u);
  const Value& written = server.writes[0].second;
  ASSERT_EQ(written.UBound(), 49);
  for (int i = 0; i < 45; ++i) EXPECT_EQ(written.At(i), Value::Int16(300 + i)) << i;
  for (int i = 45; i < 50; ++i) EXPECT_EQ(written.At(i), Value::Int16(900 + i)) << i;
  const std::string context = kOwnContext + " DataPLCtoOrvi Data";
  EXPECT_EQ(ReportContexts(), Names(5, context));
  EXPECT_EQ(ReportNumbers(), std::vector<double>(5, 9));
  EXPECT_EQ(r.LastFromPlcCounter(1), 7);
}

TEST_F(FromPlcTest, FailedServerWriteFaultsSkipsHandAndDeliversAfterTheWait) {
  // Given a failing write of Data and a new Hand counter, should fault under the
  // write message, skip Hand, keep the counter undelivered and deliver both once
  // the link is back in order.
  Plc().vars[kHandVsAuf] = Value::Int32(4);
  server.fail_write.insert(kDataFromPlc);
  r.Step = 30;
  r.StepTicks = 2;
  Run();

  EXPECT_EQ(r.State, 5);
  EXPECT_EQ(r.Step, 40);
  EXPECT_EQ(r.StepTicks, 0);
  EXPECT_EQ(ServerWriteNames(), Names({kDataFromPlc}));
  EXPECT_EQ(Plc().reads, Names({kDataVsAuf, kDataVs}));  // Hand not even read
  EXPECT_EQ(r.LastFromPlcCounter(1), 0);
  EXPECT_EQ(r.LastFromPlcCounter(2), 0);
  EXPECT_TRUE(reports.empty());
  const std::string error_line = std::to_string(r.ErrorLineNumber) + " " + r.ErrorLineInput;

  Forget();
  server.fail_write.clear();
  r.State = 1;
  Run();
  EXPECT_EQ(ServerWriteNames(), Names({kDataFromPlc, kHandFromPlc}));
  EXPECT_EQ(r.LastFromPlcCounter(1), 7);
  EXPECT_EQ(r.LastFromPlcCounter(2), 4);

  EXPECT_EQ(error_line, std::string("5 ") + kTransferFaultKey + " DataPLCtoOrvi write Data " +
                            kDataFromPlc + " 49");
}

TEST_F(FromPlcTest, MissingDataAccessFaultsTheWrite) {
  // Given no data-access object, should fault at the write and store no counter.
  DatenPLCtoOrvi(nullptr, r, table, &language, kCaller);
  EXPECT_EQ(r.State, 5);
  EXPECT_EQ(r.Step, 40);
  EXPECT_EQ(r.LastFromPlcCounter(1), 0);
  EXPECT_TRUE(reports.empty());
}

TEST_F(FromPlcTest, FailedCounterReadDeliversNothingAndKeepsTheLastCounter) {
  // Given a delivered counter 7 and then a counter read that fails, should report the
  // failure, deliver nothing, keep 7, and not deliver again when 7 is readable again.
  Run();
  Forget();
  Plc().fail_read.insert(kDataVsAuf);
  Plc().vars[kHandVsAuf] = Value::Int32(2);
  Run();
  EXPECT_EQ(ServerWriteNames(), Names({kHandFromPlc}));  // Hand goes on
  EXPECT_EQ(ReportContexts(), Names({kOwnContext + " "}));
  EXPECT_EQ(ReportNumbers(), std::vector<double>({1001}));
  EXPECT_EQ(r.LastFromPlcCounter(1), 7);
  EXPECT_EQ(r.State, 1);

  Forget();
  Plc().fail_read.clear();
  Run();
  EXPECT_TRUE(server.writes.empty());
  EXPECT_TRUE(reports.empty());
}

TEST_F(FromPlcTest, FailedArrayReadDeliversNothingUntilTheArrayIsRead) {
  // Given a new counter whose array read fails, should report it, deliver nothing and
  // store no counter, then deliver the fresh array on the next call.
  Plc().fail_read.insert(kDataVs);
  Run();
  EXPECT_TRUE(server.writes.empty());
  EXPECT_EQ(ReportContexts(), Names({kOwnContext + " DataPLCtoOrvi Data"}));
  EXPECT_EQ(r.LastFromPlcCounter(1), 0);
  EXPECT_EQ(r.State, 1);

  Forget();
  Plc().fail_read.clear();
  Plc().vars[kDataVs] = Ramp(50, 600);
  Run();
  ASSERT_EQ(ServerWriteNames(), Names({kDataFromPlc}));
  EXPECT_EQ(server.writes[0].second, Ramp(50, 600));
  EXPECT_EQ(r.LastFromPlcCounter(1), 7);
}

TEST_F(FromPlcTest, CounterThatIsNoNumberIsReportedAndDeliveredEveryCall) {
  // Given a counter that is an array, should report the comparison (under the call's
  // still empty message) and the store, and deliver the entry on every call.
  Plc().vars[kDataVsAuf] = Value::Int16Array({7, 7});
  for (int call = 0; call < 2; ++call) {
    Forget();
    Run();
    EXPECT_EQ(ServerWriteNames(), Names({kDataFromPlc})) << call;
    const std::string context = kOwnContext + " DataPLCtoOrvi write Data " + kDataFromPlc + " 49";
    EXPECT_EQ(ReportContexts(), Names({kOwnContext + " ", context})) << call;
    EXPECT_EQ(ReportNumbers(), std::vector<double>({13, 13})) << call;
    EXPECT_EQ(r.LastFromPlcCounter(1), 0);
  }
}

TEST_F(FromPlcTest, NothingIsReadOrWrittenUnlessTheLinkIsInOrder) {
  // Given each state other than 1, should read and write nothing.
  for (int16_t state : {0, 2, 3, 4, 5}) {
    Forget();
    r.State = state;
    Run();
    EXPECT_TRUE(Plc().reads.empty()) << state;
    EXPECT_TRUE(server.calls.empty()) << state;
    EXPECT_EQ(r.LastFromPlcCounter(1), 0);
    EXPECT_EQ(r.State, state);
  }
}

TEST_F(FromPlcTest, EachLogLevelWritesExactlyItsLines) {
  // Given new Data and Hand counters and a failing write of Hand, should log the error
  // line at every level and the delivery lines from level 2 only.
  const std::string at = "18:12:2026; 21:22:05; ";
  // Each line with the lowest log level that writes it, in the order written.
  const std::vector<std::pair<int16_t, std::string>> lines = {
      {2, "K; " + at + "DataPLCtoOrvi Data"},
      {2, "K; " + at + "DataPLCtoOrvi Hand"},
      {0, "E; " + at + "#5: [@RazoZovurIviz.Status.5] DataPLCtoOrvi write Hand " + kHandFromPlc +
              " 9"},
  };
  for (int16_t level : {0, 1, 2, 3}) {
    Forget();
    std::filesystem::remove(r.LogfileName);
    r.State = 1;
    r.LastFromPlcCounter(1) = 0;
    r.LastFromPlcCounter(2) = 0;
    r.LogfileLevel = level;
    Plc().vars[kHandVsAuf] = Value::Int32(4);
    server.fail_write.insert(kHandFromPlc);
    Run();
    Names expected;
    for (const auto& [lowest, line] : lines) {
      if (lowest <= level) expected.push_back(line);
    }
    EXPECT_EQ(ReadLines(r.LogfileName), expected) << "level " << level;
    EXPECT_EQ(ServerWriteNames(), Names({kDataFromPlc, kHandFromPlc})) << "level " << level;
    EXPECT_EQ(r.State, 5) << "level " << level;
  }
}

}  // namespace
}  // namespace vk::test
