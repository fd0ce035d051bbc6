#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "transfer/transfer_fixture.h"

namespace vk::test {
namespace {

using Names = std::vector<std::string>;

const std::string kFaultKey = kTransferFaultKey;
const std::string kOwnContext = std::string(kCaller) + ".DatenOrvitoPLC";

class ToPlcTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    Station();
  }

  /// The station publishing new records (Data counter 65538, Hand counter 3) and a
  /// PLC that holds older ones, with the buffers a full transfer left behind.
  void Station() {
    server.vars = {{kDataFromPlc, Ramp(50, 100)},
                   {kHandFromPlc, Ramp(10, 200)},
                   {kDataToPlc, Record(65538, 50)},
                   {kHandToPlc, Record(3, 10, 8)}};
    server.calls.clear();
    server.writes.clear();
    server.fail_read.clear();
    FakePlc& p = Plc();
    p.vars = {{kDataVs, Ramp(50, 300)},          {kHandVs, Ramp(10, 400)},
              {kDataZs, Value::Int16Zeros(50)},  {kHandZs, Value::Int16Zeros(10)},
              {kDataZsAuf, Value::Int32(65537)}, {kHandZsAuf, Value::Int32(2)}};
    p.reads.clear();
    p.writes.clear();
    p.fail_read.clear();
    p.fail_write.clear();
    for (int i = 1; i <= 2; ++i) {
      table(i).ToPlcBuffer = Value::Int16Zeros(table(i).Dimension + 1);
      table(i).FromPlcBuffer = Value::Int16Zeros(table(i).Dimension + 1);
      table(i).ToPlcData = Value();
      table(i).FromPlcData = Value();
    }
    r.State = 1;
    r.Step = 30;
    r.StepTicks = 4;
    r.FullTransfer = false;
    r.ErrorLineInput.clear();
    r.ErrorLineNumber = 0;
    r.CommLineInput.clear();
    reports.clear();
    std::filesystem::remove(r.LogfileName);
  }

  void Run(const std::string& name) { Run(name, access.get()); }
  void Run(const std::string& name, OrviDataAccess* a) {
    DatenOrvitoPLC(name, a, r, table, &language, kCaller);
  }

  void ExpectFaulted(const std::string& what) {
    EXPECT_EQ(r.State, 5) << what;
    EXPECT_EQ(r.Step, 40) << what;
    EXPECT_EQ(r.StepTicks, 0) << what;
  }
};

TEST_F(ToPlcTest, FullTransferReadsEveryArrayThenWritesDataBeforeHand) {
  // Given a full transfer due and counters the PLC already holds, should read and
  // keep every entry's arrays first, then write both records, Data first.
  r.FullTransfer = true;
  Plc().vars[kDataZsAuf] = Value::Int32(65538);
  Plc().vars[kHandZsAuf] = Value::Int32(3);

  Run("All");

  EXPECT_EQ(
      server.calls,
      Names({std::string("Read ") + kDataFromPlc + " 7", std::string("Read ") + kHandFromPlc + " 7",
             std::string("Read ") + kDataToPlc + " 7", std::string("Read ") + kHandToPlc + " 7"}));
  EXPECT_EQ(Plc().reads, Names({kDataVs, kDataZs, kHandVs, kHandZs, kDataZsAuf, kHandZsAuf}));
  ASSERT_EQ(Plc().writes.size(), 2u);
  EXPECT_EQ(Plc().writes[0], std::make_pair(std::string(kDataZs), Record(65538, 50)));
  EXPECT_EQ(Plc().writes[1], std::make_pair(std::string(kHandZs), Record(3, 10, 8)));
  EXPECT_EQ(table(1).FromPlcBuffer, Ramp(50, 100));
  EXPECT_EQ(table(1).FromPlcData, Ramp(50, 300));
  EXPECT_EQ(table(2).FromPlcBuffer, Ramp(10, 200));
  EXPECT_EQ(table(2).FromPlcData, Ramp(10, 400));
  EXPECT_EQ(r.State, 1);
  EXPECT_EQ(r.Step, 30);
  EXPECT_EQ(r.StepTicks, 4);
  EXPECT_TRUE(r.FullTransfer);
  EXPECT_TRUE(reports.empty());

  EXPECT_EQ(r.CommLineInput, "21:22:05 DataOrvitoPLC read All");
  EXPECT_EQ(r.ErrorLineNumber, 0);
}

TEST_F(ToPlcTest, NotificationDuringFullTransferStillRereadsAllButWritesItsEntry) {
  // Given a notification for Data while the full transfer is still due and a counter
  // the PLC holds, should reread every entry's arrays and write Data all the same.
  r.FullTransfer = true;
  Plc().vars[kDataZsAuf] = Value::Int32(65538);

  Run(kDataToPlc);

  EXPECT_EQ(server.calls, Names({std::string("Read ") + kDataFromPlc + " 7",
                                 std::string("Read ") + kHandFromPlc + " 7",
                                 std::string("Read ") + kDataToPlc + " 7"}));
  EXPECT_EQ(PlcWriteNames(), Names({kDataZs}));
}

struct FaultCase {
  const char* what;
  std::function<void()> arrange;
  const char* name;
  bool full;
  std::string message;
  Names server_calls;
  Names plc_reads;
  const char* last_init;  // label of the last entry shown on the communication line
  bool no_access = false;
};

TEST_F(ToPlcTest, FailedReadOrSizeCheckFaultsTheTransferAndWritesNothing) {
  // Given a read that fails or an array one element short of the dimension, should
  // put the message under the fault key on the error line, send the cycle to the
  // test wait and read or write nothing further, without a report.
  const std::string read_data = std::string("Read ") + kDataFromPlc + " 7";
  const std::string read_hand = std::string("Read ") + kHandFromPlc + " 7";
  const std::string read_data_to = std::string("Read ") + kDataToPlc + " 7";
  const std::string data_read_msg = std::string("DataOrvitoPLC read Data ") + kDataFromPlc + " 49";
  const std::string data_to_msg = std::string("DataOrvitoPLC  Data ") + kDataToPlc + " 49";
  const std::vector<FaultCase> cases = {
      {"server Data array one short",
       [this] { server.vars[kDataFromPlc] = Ramp(49); },
       "All",
       true,
       data_read_msg + " wrong dimension",
       {read_data},
       {},
       "Data"},
      {"server Data array missing",
       [this] { server.vars.erase(kDataFromPlc); },
       "All",
       true,
       data_read_msg + " wrong dimension",
       {read_data},
       {},
       "Data"},
      {"server Data read fails",
       [this] { server.fail_read.insert(kDataFromPlc); },
       "All",
       true,
       data_read_msg,
       {read_data},
       {},
       "Data"},
      {"no data access", [] {}, "All", true, data_read_msg, {}, {}, "Data", true},
      {"server Hand array one short",
       [this] { server.vars[kHandFromPlc] = Ramp(9); },
       "All",
       true,
       std::string("DataOrvitoPLC read Hand ") + kHandFromPlc + " 9 wrong dimension",
       {read_data, read_hand},
       {kDataVs, kDataZs},
       "Hand"},
      {"PLC Data array one short",
       [this] { Plc().vars[kDataVs] = Ramp(49); },
       "All",
       true,
       std::string("DataOrvitoPLC ") + kDataVs + " 49 wrong dimension",
       {read_data},
       {kDataVs},
       "Data"},
      {"PLC Data read fails",
       [this] { Plc().fail_read.insert(kDataVs); },
       "All",
       true,
       data_read_msg,
       {read_data},
       {kDataVs},
       "Data"},
      {"PLC Data buffer one short",
       [this] { Plc().vars[kDataZs] = Value::Int16Zeros(49); },
       "All",
       true,
       std::string("DataOrvitoPLC ") + kDataZs + " 49 wrong dimension",
       {read_data},
       {kDataVs, kDataZs},
       "Data"},
      {"PLC Hand buffer one short",
       [this] { Plc().vars[kHandZs] = Value::Int16Zeros(9); },
       "All",
       true,
       std::string("DataOrvitoPLC ") + kHandZs + " 9 wrong dimension",
       {read_data, read_hand},
       {kDataVs, kDataZs, kHandVs, kHandZs},
       "Hand"},
      {"Data record one short, notified",
       [this] { server.vars[kDataToPlc] = Record(65538, 49); },
       kDataToPlc,
       false,
       data_to_msg + " wrong dimension",
       {read_data_to},
       {},
       ""},
      {"Data record read fails, notified",
       [this] { server.fail_read.insert(kDataToPlc); },
       kDataToPlc,
       false,
       data_to_msg,
       {read_data_to},
       {},
       ""},
      {"Data record one short in the full transfer: Hand skipped",
       [this] { server.vars[kDataToPlc] = Record(65538, 49); },
       "All",
       true,
       data_to_msg + " wrong dimension",
       {read_data, read_hand, read_data_to},
       {kDataVs, kDataZs, kHandVs, kHandZs},
       "Hand"},
      {"no data access, notified", [] {}, kDataToPlc, false, data_to_msg, {}, {}, "", true},
  };
  std::vector<std::string> error_lines;
  for (const FaultCase& c : cases) {
    Station();
    // Earlier values too short to pass a size check and unlike anything read, so both a
    // read and a check made after the fault show.
    for (int i = 1; i <= 2; ++i) {
      table(i).FromPlcBuffer = Ramp(3, 600);
      table(i).FromPlcData = Ramp(3, 700);
      table(i).ToPlcBuffer = Ramp(3, 800);
    }
    r.FullTransfer = c.full;
    c.arrange();
    Run(c.name, c.no_access ? nullptr : access.get());
    ExpectFaulted(c.what);
    EXPECT_EQ(server.calls, c.server_calls) << c.what;
    // Once faulted, nothing more is read: neither the next array nor a counter.
    EXPECT_EQ(Plc().reads, c.plc_reads) << c.what;
    EXPECT_TRUE(Plc().writes.empty()) << c.what;
    // Nor is a later entry's init line shown.
    EXPECT_EQ(r.CommLineInput,
              *c.last_init ? std::string("21:22:05 DataOrvitoPLC Init ") + c.last_init : "")
        << c.what;
    // An array read before the fault holds what was read; every other keeps its
    // earlier value.
    auto server_value = [&](const std::string& name, const Value& earlier) {
      const std::string call = "Read " + name + " 7";
      if (std::find(c.server_calls.begin(), c.server_calls.end(), call) == c.server_calls.end() ||
          server.fail_read.count(name))
        return earlier;
      auto it = server.vars.find(name);
      return it == server.vars.end() ? Value() : it->second;
    };
    auto plc_value = [&](const std::string& name, const Value& earlier) {
      const bool read =
          std::find(c.plc_reads.begin(), c.plc_reads.end(), name) != c.plc_reads.end();
      return read && !Plc().fail_read.count(name) ? Plc().vars[name] : earlier;
    };
    for (int i = 1; i <= 2; ++i) {
      const DataPointEntry& e = table(i);
      EXPECT_EQ(e.FromPlcBuffer, server_value(e.FromPlcServerName, Ramp(3, 600)))
          << c.what << " entry " << i;
      EXPECT_EQ(e.FromPlcData, plc_value(e.FromPlcDataName, Ramp(3, 700)))
          << c.what << " entry " << i;
      EXPECT_EQ(e.ToPlcBuffer, plc_value(e.ToPlcDataName, Ramp(3, 800)))
          << c.what << " entry " << i;
    }
    EXPECT_TRUE(reports.empty()) << c.what;
    error_lines.push_back(std::to_string(r.ErrorLineNumber) + " " + r.ErrorLineInput);
  }

  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(error_lines[i], "5 " + kFaultKey + " " + cases[i].message) << cases[i].what;
  }
}

struct NameCase {
  const char* name;
  Names written;
};

TEST_F(ToPlcTest, NotifiedNameSelectsItsEntryInAnyLetterCase) {
  // Given new records on both channels, should transfer the entry whose server name
  // matches in any letter case, every entry for "All" in any case, and nothing else.
  const NameCase cases[] = {
      {kDataToPlc, {kDataZs}},
      {"m1_stampinspection_3\\data_toplc", {kDataZs}},
      {"M1_STAMPINSPECTION_3\\HANDSHAKE_TOPLC", {kHandZs}},
      {"All", {kDataZs, kHandZs}},
      {"aLL", {kDataZs, kHandZs}},
      {"ALL", {kDataZs, kHandZs}},
      {kDataFromPlc, {}},
      {"M2_StampInspection_3\\Data_ToPlc", {}},
      {"All ", {}},
      {"", {}},
  };
  for (const NameCase& c : cases) {
    Station();
    Run(c.name);
    EXPECT_EQ(PlcWriteNames(), c.written) << c.name;
    EXPECT_TRUE(reports.empty()) << c.name;
    if (c.written.empty()) {
      EXPECT_TRUE(server.calls.empty()) << c.name;
      EXPECT_TRUE(Plc().reads.empty()) << c.name;
    } else {
      EXPECT_EQ(Plc().writes[0].second,
                c.written[0] == kDataZs ? Record(65538, 50) : Record(3, 10, 8))
          << c.name;
    }
    EXPECT_EQ(r.State, 1) << c.name;
  }
}

TEST_F(ToPlcTest, CommunicationLineShowsTheNameAsGiven) {
  // Given a notification in other letter case, should show the read under the name
  // as it was given.
  Run("m1_stampinspection_3\\data_toplc");

  EXPECT_EQ(PlcWriteNames(), Names({kDataZs}));
  EXPECT_EQ(r.CommLineInput, "21:22:05 DataOrvitoPLC read m1_stampinspection_3\\data_toplc");
}

struct CounterCase {
  const char* what;
  Value plc_counter;  // empty: the variable does not exist
  Value record;
  bool written;
  bool counter_read_fails = false;
};

TEST_F(ToPlcTest, RecordIsWrittenOnlyWhenThePlcDoesNotHoldItsCounter) {
  // Given PLC counters of each kind, should skip a record whose counter the PLC holds
  // and write any other, with no full transfer due.
  const CounterCase cases[] = {
      {"32-bit held", Value::Int32(65538), Record(65538, 50), false},
      {"32-bit older", Value::Int32(65537), Record(65538, 50), true},
      {"16-bit equals element 0 alone", Value::Int16(1), Record(65538, 50), false},
      {"16-bit differs from element 0", Value::Int16(2), Record(65538, 50), true},
      {"floating held", Value::Double(65538.0), Record(65538, 50), false},
      {"negative held", Value::Int32(-2), Record(-2, 50), false},
      {"negative differs", Value::Int32(-3), Record(-2, 50), true},
      {"missing counter like 0, record 0", Value(), Record(0, 50), false},
      {"missing counter like 0, record 5", Value(), Record(5, 50), true},
  };
  for (const CounterCase& c : cases) {
    Station();
    if (c.plc_counter.IsEmpty()) {
      Plc().vars.erase(kDataZsAuf);
    } else {
      Plc().vars[kDataZsAuf] = c.plc_counter;
    }
    server.vars[kDataToPlc] = c.record;
    Run(kDataToPlc);
    EXPECT_EQ(PlcWriteNames(), c.written ? Names({kDataZs}) : Names()) << c.what;
    EXPECT_TRUE(reports.empty()) << c.what;
  }
}

TEST_F(ToPlcTest, CounterThatCannotBeReadCountsAsZeroAndIsReported) {
  // Given a failing counter read, should report it under the entry's message and
  // compare the record with 0.
  const std::string context = kOwnContext + " DataOrvitoPLC  Data " + kDataToPlc + " 49";
  Plc().fail_read.insert(kDataZsAuf);
  server.vars[kDataToPlc] = Record(0, 50);
  Run(kDataToPlc);
  EXPECT_TRUE(Plc().writes.empty());
  EXPECT_EQ(ReportContexts(), Names({context}));
  EXPECT_EQ(ReportNumbers(), std::vector<double>({1001}));

  Station();
  Plc().fail_read.insert(kDataZsAuf);
  Run(kDataToPlc);
  EXPECT_EQ(PlcWriteNames(), Names({kDataZs}));
  EXPECT_EQ(ReportContexts(), Names({context}));
  EXPECT_EQ(r.State, 1);
}

TEST_F(ToPlcTest, ArrayCounterIsReportedAndCountsAsHeld) {
  // Given a PLC counter that is an array, should report the log line and the
  // comparison that cannot be made, and write nothing; whether the line is written
  // (log level 3) or not (0).
  Plc().vars[kDataZsAuf] = Value::Int16Array({1, 2});
  for (int16_t level : {3, 0}) {
    r.LogfileLevel = level;
    reports.clear();
    Run(kDataToPlc);
    EXPECT_TRUE(Plc().writes.empty()) << level;
    EXPECT_EQ(ReportContexts(), Names({kOwnContext + " DataOrvitoPLC  Data " + kDataToPlc + " 49",
                                       kOwnContext + ".AuftragszählerGleich"}))
        << level;
    EXPECT_EQ(ReportNumbers(), std::vector<double>({13, 13})) << level;
    EXPECT_EQ(r.State, 1) << level;
  }
}

TEST_F(ToPlcTest, LongerRecordReportsEachSurplusElementAndIsStillWritten) {
  // Given a station record two elements longer than the PLC's array, should copy what
  // fits, report each surplus element once, and write the PLC's array size.
  Value longer = Ramp(52, 500);
  server.vars[kDataToPlc] = longer;
  Run(kDataToPlc);

  ASSERT_EQ(PlcWriteNames(), Names({kDataZs}));
  const Value& written = Plc().writes[0].second;
  ASSERT_EQ(written.UBound(), 49);
  EXPECT_EQ(written, Ramp(50, 500));
  EXPECT_EQ(table(1).ToPlcBuffer.UBound(), 49);
  const std::string context = kOwnContext + " DataOrvitoPLC  Data " + kDataToPlc + " 49";
  EXPECT_EQ(ReportContexts(), Names({context, context}));
  EXPECT_EQ(ReportNumbers(), std::vector<double>({9, 9}));
}

TEST_F(ToPlcTest, ShorterRecordChangesOnlyTheElementsItCovers) {
  // Given a PLC array longer than the station's record, should overwrite the record's
  // elements and leave the PLC's upper elements as they were.
  r.FullTransfer = true;
  Plc().vars[kDataZs] = Ramp(60, 1000);
  Run("All");

  ASSERT_EQ(PlcWriteNames(), Names({kDataZs, kHandZs}));
  const Value& written = Plc().writes[0].second;
  ASSERT_EQ(written.UBound(), 59);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(written.At(i), Record(65538, 50).At(i)) << i;
  for (int i = 50; i < 60; ++i) EXPECT_EQ(written.At(i), Value::Int16(1000 + i)) << i;
  EXPECT_TRUE(reports.empty());
}

TEST_F(ToPlcTest, ScalarWhereAnArrayBelongsIsReportedAndPasses) {
  // Given scalars in place of the station's arrays, should report the size checks and
  // the copy, keep the link in order, and still write the PLC's own array.
  r.FullTransfer = true;
  server.vars[kDataFromPlc] = Value::Int16(5);
  server.vars[kDataToPlc] = Value::Int16(5);
  Plc().vars[kDataZs] = Ramp(50, 900);
  Run("All");

  EXPECT_EQ(r.State, 1);
  ASSERT_EQ(PlcWriteNames(), Names({kDataZs, kHandZs}));
  EXPECT_EQ(Plc().writes[0].second, Ramp(50, 900));
  EXPECT_EQ(ReportContexts(), Names({kOwnContext + ".CheckVar", kOwnContext + ".CheckVar",
                                     kOwnContext + ".AuftragszählerGleich",
                                     kOwnContext + " DataOrvitoPLC  Data " + kDataToPlc + " 49"}));
  EXPECT_EQ(ReportNumbers(), std::vector<double>({13, 13, 13, 13}));
}

TEST_F(ToPlcTest, ScalarRecordWithoutFullTransferCountsAsHeld) {
  // Given a notified record that is a scalar, should report the checks and write
  // nothing, since its counter cannot be compared.
  server.vars[kDataToPlc] = Value::Int16(5);
  Run(kDataToPlc);
  EXPECT_TRUE(Plc().writes.empty());
  EXPECT_EQ(ReportContexts(),
            Names({kOwnContext + ".CheckVar", kOwnContext + ".AuftragszählerGleich"}));
  EXPECT_EQ(r.State, 1);
}

TEST_F(ToPlcTest, FailingPlcWriteIsReportedOnceAndTheNextEntryGoesOn) {
  // Given a PLC write that fails for Data, should report it once, not repeat it, keep
  // the link in order and still write Hand.
  Plc().fail_write.insert(kDataZs);
  Run("All");
  EXPECT_EQ(PlcWriteNames(), Names({kDataZs, kHandZs}));
  EXPECT_EQ(ReportContexts(), Names({kOwnContext + " DataOrvitoPLC  Data " + kDataToPlc + " 49"}));
  EXPECT_EQ(ReportNumbers(), std::vector<double>({1001}));
  EXPECT_EQ(r.State, 1);
  EXPECT_EQ(r.Step, 30);
  EXPECT_TRUE(r.ToPlcWriteFailed) << "the data step is to make the full transfer next";
}

TEST_F(ToPlcTest, NothingIsReadOrWrittenUnlessTheLinkIsInOrder) {
  // Given each state other than 1 and a full transfer due, should read and write
  // nothing and leave the state as it was.
  for (int16_t state : {0, 2, 3, 4, 5}) {
    Station();
    r.State = state;
    r.FullTransfer = true;
    Run("All");
    EXPECT_TRUE(server.calls.empty()) << state;
    EXPECT_TRUE(Plc().reads.empty()) << state;
    EXPECT_TRUE(Plc().writes.empty()) << state;
    EXPECT_TRUE(reports.empty()) << state;
    EXPECT_EQ(r.State, state);
    EXPECT_EQ(r.Step, 30);
  }
}

struct TraceCase {
  const char* what;
  std::function<void()> arrange;
  std::string name;
  Names lines;
};

TEST_F(ToPlcTest, TraceLinesFollowTheSteps) {
  // Given an unknown name, a link out of order, a held counter and a full transfer,
  // should write exactly the trace lines of the steps taken.
  const std::string p = "T; 18:12:2026; 21:22:05; DatenOrvitoPLC ";
  const std::string d = kDataToPlc, h = kHandToPlc;
  const std::vector<TraceCase> cases = {
      {"unknown name",
       [] {},
       "Other",
       {p + "A:2", p + "B:1", p + "C:Other#" + d, p + "B:1", p + "C:Other#" + h}},
      {"link not in order", [this] { r.State = 0; }, "All", {p + "A:2", p + "B:0", p + "B:0"}},
      {"held counter",
       [this] { Plc().vars[kDataZsAuf] = Value::Int32(65538); },
       d,
       {p + "A:2", p + "B:1", p + "C:" + d + "#" + d, p + "D:1",
        p + "E:False#1:" + kDataZsAuf + "#2:65538", p + "B:1", p + "C:" + d + "#" + h}},
      {"full transfer",
       [this] {
         r.FullTransfer = true;
         Plc().vars.erase(kHandZsAuf);
       },
       "All",
       {p + "A:2", p + "B:1", p + "C:All#" + d, p + "D:1",
        p + "E:True#1:" + kDataZsAuf + "#2:65537", p + "B:1", p + "C:All#" + h, p + "D:1",
        p + "E:True#1:" + kHandZsAuf + "#2:"}},
  };
  for (const TraceCase& c : cases) {
    Station();
    c.arrange();
    Run(c.name);
    EXPECT_EQ(TraceLines(), c.lines) << c.what;
  }
}

TEST_F(ToPlcTest, HeldCounterShowsNoCommunicationLine) {
  // Given a counter the PLC holds, should log only the trace lines: no communication
  // line is shown or logged.
  Plc().vars[kDataZsAuf] = Value::Int32(65538);
  Run(kDataToPlc);
  EXPECT_TRUE(Plc().writes.empty());
  EXPECT_EQ(r.CommLineInput, "");
  EXPECT_EQ(ReadLines(r.LogfileName), TraceLines());
}

TEST_F(ToPlcTest, FullTransferLogsItsCommunicationLines) {
  // Given a full transfer, should log one init line per entry at level 0 and the
  // read line of each write.
  r.FullTransfer = true;
  Run("All");
  Names comm;
  for (const std::string& line : ReadLines(r.LogfileName)) {
    if (line.rfind("K; ", 0) == 0) comm.push_back(line);
  }
  const std::string k = "K; 18:12:2026; 21:22:05; ";
  EXPECT_EQ(comm, Names({k + "DataOrvitoPLC Init Data", k + "DataOrvitoPLC Init Hand",
                         k + "DataOrvitoPLC read All", k + "DataOrvitoPLC read All"}));
}

TEST_F(ToPlcTest, EachLogLevelWritesExactlyItsLines) {
  // Given a full transfer whose Hand record is one short, should log the error line at
  // every level, the init lines from level 1, the read line from 2 and the traces at 3.
  const std::string at = "18:12:2026; 21:22:05; ";
  const std::string d = kDataToPlc, h = kHandToPlc;
  // Each line with the lowest log level that writes it, in the order written.
  const std::vector<std::pair<int16_t, std::string>> lines = {
      {1, "K; " + at + "DataOrvitoPLC Init Data"},
      {1, "K; " + at + "DataOrvitoPLC Init Hand"},
      {3, "T; " + at + "DatenOrvitoPLC A:2"},
      {3, "T; " + at + "DatenOrvitoPLC B:1"},
      {3, "T; " + at + "DatenOrvitoPLC C:All#" + d},
      {3, "T; " + at + "DatenOrvitoPLC D:1"},
      {3, "T; " + at + "DatenOrvitoPLC E:True#1:" + kDataZsAuf + "#2:65537"},
      {2, "K; " + at + "DataOrvitoPLC read All"},
      {3, "T; " + at + "DatenOrvitoPLC B:1"},
      {3, "T; " + at + "DatenOrvitoPLC C:All#" + h},
      {3, "T; " + at + "DatenOrvitoPLC D:1"},
      {0, "E; " + at + "#5: [@RazoZovurIviz.Status.5] DataOrvitoPLC  Hand " + h +
              " 9 wrong dimension"},
  };
  for (int16_t level : {0, 1, 2, 3}) {
    Station();
    r.LogfileLevel = level;
    r.FullTransfer = true;
    server.vars[kHandToPlc] = Record(3, 9);
    Run("All");
    Names expected;
    for (const auto& [lowest, line] : lines) {
      if (lowest <= level) expected.push_back(line);
    }
    EXPECT_EQ(ReadLines(r.LogfileName), expected) << "level " << level;
    EXPECT_EQ(PlcWriteNames(), Names({kDataZs})) << "level " << level;
    ExpectFaulted("level " + std::to_string(level));
  }
}

}  // namespace
}  // namespace vk::test
