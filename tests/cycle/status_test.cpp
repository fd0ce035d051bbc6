#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cycle/data_step.h"
#include "test.h"

namespace vk {
namespace {

constexpr const char* kStatusVariable = "S3_bsi_zustand";
constexpr const char* kContext = "Varkelon.Timer_Timer";

using Writes = std::vector<std::pair<std::string, Value>>;

TEST(StatusCodeForTest, FollowsTheTableInItsOrder) {
  // Given each kind of (State, ErrorStatus), should give the code of the first
  // matching row of the status-code table.
  static const struct {
    int16_t state, error_status, code;
  } cases[] = {
      {1, 1, 3},         {1, 0, 2},  {1, 7, 2},  {0, 1, 0},  {0, 4, 0},    {6, 1, 0},
      {32767, 2, 0},     {2, 1, 1},  {2, 4, 1},  {3, 1, 4},  {3, 2, 4},    {4, 0, 50},
      {4, 2, 52},        {4, 4, 54}, {4, 7, 57}, {4, 1, 51}, {4, -50, 50}, {4, -32768, 50},
      {4, 32717, 32767}, {5, 1, 5},  {5, 3, 5},  {-1, 1, 2}, {-1, 0, 2},   {-32768, 1, 2},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(cases[i].code, StatusCodeFor(cases[i].state, cases[i].error_status));
  }
}

TEST(StatusCodeForTest, AStatusWithoutACodeOfItsOwnGivesFiftyAndNoError) {
  // Given State 4 and an ErrorStatus whose code 50 + ErrorStatus would leave 50 to 32767
  // (negative: -47 would read 3, "in order"; above 32717: it would overflow), should
  // give 50, no status, and raise nothing.
  for (int16_t error_status : {int16_t{-1}, int16_t{-47}, int16_t{-48}, int16_t{-50},
                               int16_t{-32768}, int16_t{32718}, int16_t{32767}}) {
    SCOPED_TRACE(error_status);
    int16_t code = 0;
    EXPECT_NO_THROW(code = StatusCodeFor(4, error_status));
    EXPECT_EQ(50, code);
  }
  EXPECT_EQ(50, StatusCodeFor(4, 0));
  EXPECT_EQ(32767, StatusCodeFor(4, 32717));
}

class StatusAuswertenTest : public test::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    r.StatusVariable = kStatusVariable;
  }

  void Pass() { StatusAuswerten(r, current, previous, kContext); }

  // The station in order with code 3 written and held by the PLC.
  void Settle() {
    r.State = 1;
    r.ErrorStatus = 1;
    previous.StatusCode = 3;
    Plc().vars[kStatusVariable] = Value::Int16(3);
  }

  Writes Wrote(int16_t code) { return {{kStatusVariable, Value::Int16(code)}}; }

  InterfaceStateRecord r;
  StationRecord current, previous;
};

TEST_F(StatusAuswertenTest, WritesTheCodeOnlyWhenItChanges) {
  // Given a new code, should write it once as a 16-bit number and remember it; an
  // unchanged pass should read but not write.
  r.State = 1;
  r.ErrorStatus = 1;
  Pass();
  EXPECT_EQ(3, current.StatusCode);
  EXPECT_EQ(3, previous.StatusCode);
  EXPECT_EQ(Wrote(3), Plc().writes);

  Pass();
  EXPECT_EQ(Wrote(3), Plc().writes);
  EXPECT_EQ(std::vector<std::string>({kStatusVariable, kStatusVariable}), Plc().reads);
  EXPECT_TRUE(reports.empty());
}

TEST_F(StatusAuswertenTest, WritesEachNewCodeAsTheStateMoves) {
  // Given the state moving from start to connected to a server error, should write
  // 0 (forced), 1, 3 and 57 in turn.
  previous.StatusCode = -1;
  Plc();
  const struct { int16_t state, error_status; } steps[] = {{0, 0}, {2, 0}, {2, 0}, {1, 1}, {4, 7}};
  for (const auto& s : steps) {
    r.State = s.state;
    r.ErrorStatus = s.error_status;
    Pass();
  }
  EXPECT_EQ((Writes{{kStatusVariable, Value::Int16(0)},
                    {kStatusVariable, Value::Int16(1)},
                    {kStatusVariable, Value::Int16(3)},
                    {kStatusVariable, Value::Int16(57)}}),
            Plc().writes);
  EXPECT_EQ(57, previous.StatusCode);
}

TEST_F(StatusAuswertenTest, MinusOneForcesTheWriteWhenThePlcHoldsTheCode) {
  // Given previous -1 and the PLC already holding the code, should write it anyway.
  Settle();
  previous.StatusCode = -1;
  Pass();
  EXPECT_EQ(Wrote(3), Plc().writes);
  EXPECT_EQ(3, previous.StatusCode);
}

TEST_F(StatusAuswertenTest, WritesTheCodeBackWhenChangedFromOutside) {
  // Given a settled code that something else overwrites in the PLC, should write the
  // code back on the next pass, and only then.
  Settle();
  Pass();
  EXPECT_TRUE(Plc().writes.empty());

  Plc().vars[kStatusVariable] = Value::Int16(0);
  Pass();
  EXPECT_EQ(Wrote(3), Plc().writes);
  Pass();
  EXPECT_EQ(Wrote(3), Plc().writes);
}

TEST_F(StatusAuswertenTest, HeldValueIsConvertedAndAFailureCountsAsZero) {
  // Given what the PLC holds for a settled code 3 (or code 0), should compare it as
  // a 16-bit number, count a failed read or conversion as 0 and report the failure.
  static const struct {
    const char* name;
    std::optional<Value> held;  // none: the read raises
    int16_t code;               // settled code, written before and now
    bool writes;
    int report;  // error number reported, 0 for none
  } cases[] = {
      {"16-bit code", Value::Int16(3), 3, false, 0},
      {"32-bit code", Value::Int32(3), 3, false, 0},
      {"float rounding to the code", Value::Double(3.4), 3, false, 0},
      {"variable missing", Value(), 3, true, 0},
      {"variable missing, code 0", Value(), 0, false, 0},
      {"not a number", Value::String("x"), 3, true, err::kTypeMismatch},
      {"too large", Value::Int32(70000), 3, true, err::kOverflow},
      {"too large, code 0", Value::Int32(70000), 0, false, err::kOverflow},
      {"read fails", std::nullopt, 3, true, 1001},
      {"read fails, code 0", std::nullopt, 0, false, 1001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    test::FakePlc& plc = Plc();
    plc.writes.clear();
    plc.fail_read.clear();
    plc.vars.clear();
    if (c.held) {
      plc.vars[kStatusVariable] = *c.held;
    } else {
      plc.fail_read.insert(kStatusVariable);
    }
    r.State = c.code == 3 ? 1 : 0;
    r.ErrorStatus = 1;
    previous.StatusCode = c.code;

    Pass();
    EXPECT_EQ((c.writes ? Wrote(c.code) : Writes{}), plc.writes);
    if (c.report == 0) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(1u, reports.size());
      EXPECT_EQ(c.report, reports[0].number);
      EXPECT_EQ(std::string("###U:### ###B:false### ###F:0###") + kContext + ".StatusAuswerten",
                reports[0].text);
    }
  }
}

TEST_F(StatusAuswertenTest, FailedWriteIsReportedAndTheNextReadDecides) {
  // Given a write that fails, should report it and still remember the code; the next
  // pass should write again while the PLC disagrees, and stop once it agrees.
  r.State = 1;
  r.ErrorStatus = 1;
  Plc().fail_write.insert(kStatusVariable);
  Pass();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(1001, reports[0].number);
  EXPECT_EQ("PLC write failed", reports[0].description);
  EXPECT_EQ("Fake", reports[0].source);
  EXPECT_EQ(3, previous.StatusCode);

  Plc().fail_write.clear();
  Pass();
  EXPECT_EQ((Writes(2, {kStatusVariable, Value::Int16(3)})), Plc().writes);
  EXPECT_EQ(Value::Int16(3), Plc().vars[kStatusVariable]);

  Pass();
  EXPECT_EQ(2u, Plc().writes.size());
  EXPECT_EQ(1u, reports.size());
}

TEST_F(StatusAuswertenTest, AStatusWithoutACodeOfItsOwnWritesFiftyAndReportsNothing) {
  // Given State 4 after code 57 was settled, and then an ErrorStatus without a code of
  // its own, should write 50 (never 3 for -47, never keep 57 for 32767) and report
  // nothing.
  for (int16_t error_status : {int16_t{32767}, int16_t{-47}, int16_t{-48}, int16_t{-50}}) {
    SCOPED_TRACE(error_status);
    current.StatusCode = 57;
    previous.StatusCode = 57;
    Plc().writes.clear();
    Plc().vars[kStatusVariable] = Value::Int16(57);
    r.State = 4;
    r.ErrorStatus = error_status;
    Pass();
    EXPECT_EQ(50, current.StatusCode);
    EXPECT_EQ(50, previous.StatusCode);
    EXPECT_EQ(Wrote(50), Plc().writes);
  }
  EXPECT_TRUE(reports.empty());
}

TEST_F(StatusAuswertenTest, NoPlcBackendIsReportedAndDoesNotStopThePass) {
  // Given no PLC backend at all, should report the read and the write and still
  // remember the code.
  Env().plc_factory = nullptr;
  r.State = 1;
  r.ErrorStatus = 1;
  Pass();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(err::kCannotCreate, reports[0].number);
  EXPECT_EQ(err::kCannotCreate, reports[1].number);
  EXPECT_EQ(3, previous.StatusCode);
}

}  // namespace
}  // namespace vk
