#include "support/error_report.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "test.h"

namespace vk {
namespace {

class ErrorReportTest : public test::CoreTest {
 protected:
  int sinks_made = 0;

  void SetUp() override {
    CoreTest::SetUp();
    Env().error_sink_factory = [this]() -> std::unique_ptr<ErrorSink> {
      ++sinks_made;
      if (sink_fails_to_create) throw test::FakeFailure("no sink");
      return std::make_unique<test::FakeSink>(&reports);
    };
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& r : reports) texts.push_back(r.text);
    return texts;
  }
};

// A sink whose every call fails.
struct ThrowingSink : ErrorSink {
  int calls = 0;
  void ErrMessage(double, const std::string&, const std::string&, const std::string&,
                  bool) override {
    ++calls;
    throw std::runtime_error("sink failed");
  }
};

// Given no Init yet, a report should carry the empty heading, false and 0.
TEST_F(ErrorReportTest, ReportBeforeAnyInit) {
  ErrMessage(13, "Type mismatch", "Varkelon", "Varkelon.Timer_Timer");
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ("###U:### ###B:false### ###F:0###Varkelon.Timer_Timer", reports[0].text);
  EXPECT_EQ(13, reports[0].number);
  EXPECT_EQ("Type mismatch", reports[0].description);
  EXPECT_EQ("Varkelon", reports[0].source);
  EXPECT_TRUE(reports[0].first);
}

// Given the module variables as Init sets them, a report should carry them, and a later
// change (another station's Init) shows in the next report.
TEST_F(ErrorReportTest, ReportCarriesTheModuleVariables) {
  vk::Report().ReportHeading = "Razo Zovuriviz - Varkelon 3";
  vk::Report().ReportFlagB = true;
  vk::Report().ReportNumberF = 33023;
  ErrMessage(6, "Overflow", "Varkelon", "Varkelon.Timer_Timer");
  vk::Report().ReportHeading = "Razo Zovuriviz - Varkelon 4";
  vk::Report().ReportNumberF = -1;
  ErrMessage(6, "Overflow", "Varkelon", "x");
  EXPECT_EQ(
      std::vector<std::string>({"###U:Razo Zovuriviz - Varkelon 3### ###B:true### ###F:33023###"
                                "Varkelon.Timer_Timer",
                                "###U:Razo Zovuriviz - Varkelon 4### ###B:true### ###F:-1###x"}),
      Texts());
}

// Given several reports, the sink should be made once, told "first" once, and the count
// should grow.
TEST_F(ErrorReportTest, FirstReportCreatesTheSinkOnce) {
  ErrMessage(1, "a", "s", "c1");
  EXPECT_EQ(1, vk::Report().ReportCount);
  ErrMessage(2, "b", "s", "c2");
  ErrMessage(3, "c", "s", "c3");
  EXPECT_EQ(3, vk::Report().ReportCount);
  EXPECT_EQ(1, sinks_made);
  ASSERT_EQ(3u, reports.size());
  EXPECT_TRUE(reports[0].first);
  EXPECT_FALSE(reports[1].first);
  EXPECT_FALSE(reports[2].first);
}

// Given the count at its largest value, further reports should still be delivered and the
// count stay at 32767.
TEST_F(ErrorReportTest, CountStopsAtItsLargestValue) {
  ErrMessage(1, "a", "s", "c");
  vk::Report().ReportCount = std::numeric_limits<int16_t>::max() - 1;
  ErrMessage(1, "a", "s", "c");
  ErrMessage(1, "a", "s", "c");
  ErrMessage(1, "a", "s", "c");
  EXPECT_EQ(32767, vk::Report().ReportCount);
  EXPECT_EQ(4u, reports.size());
  EXPECT_FALSE(reports.back().first);
  EXPECT_EQ(1, sinks_made);
}

// Given a sink factory that throws, the report should be lost without a throw, and later
// reports should neither retry the factory nor be delivered.
TEST_F(ErrorReportTest, SinkThatCannotBeMadeLosesReports) {
  sink_fails_to_create = true;
  EXPECT_NO_THROW(ErrMessage(1, "a", "s", "c"));
  sink_fails_to_create = false;
  EXPECT_NO_THROW(ErrMessage(2, "b", "s", "c"));
  EXPECT_EQ(1, sinks_made);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(2, vk::Report().ReportCount);
}

// Given a factory that makes nothing, reports should be lost quietly and not retried.
TEST_F(ErrorReportTest, FactoryThatGivesNoSink) {
  Env().error_sink_factory = [this]() -> std::unique_ptr<ErrorSink> {
    ++sinks_made;
    return nullptr;
  };
  EXPECT_NO_THROW(ErrMessage(1, "a", "s", "c"));
  EXPECT_NO_THROW(ErrMessage(1, "a", "s", "c"));
  EXPECT_EQ(1, sinks_made);
}

// Given a sink whose call throws, the failure should be contained, and the same sink
// should get the next report.
TEST_F(ErrorReportTest, SinkCallThatThrowsIsContained) {
  auto* sink = new ThrowingSink;
  Env().error_sink_factory = [sink] { return std::unique_ptr<ErrorSink>(sink); };
  ErrorResponse on("Varkelon.Timer_Timer");
  bool next_ran = false;
  EXPECT_NO_THROW(on([] { Raise(err::kOverflow); }));
  EXPECT_NO_THROW(ErrMessage(1, "a", "s", "c"));
  on([&] { next_ran = true; });
  EXPECT_TRUE(next_ran);
  EXPECT_EQ(2, sink->calls);
  EXPECT_EQ(2, vk::Report().ReportCount);
}

// Given a sink that reports again while it handles a report (a dialog's nested loop),
// the sink should not be made twice nor replaced during its own call.
TEST_F(ErrorReportTest, ReportDuringTheSinksCallKeepsTheSink) {
  struct NestingSink : ErrorSink {
    std::vector<test::Report>* reports;
    bool nested = false;
    explicit NestingSink(std::vector<test::Report>* r) : reports(r) {}
    void ErrMessage(double number, const std::string& description, const std::string& source,
                    const std::string& text, bool first) override {
      reports->push_back({number, description, source, text, first});
      if (!nested) {
        nested = true;
        vk::ErrMessage(2, "nested", "s", "inner");
      }
    }
  };
  Env().error_sink_factory = [this]() -> std::unique_ptr<ErrorSink> {
    ++sinks_made;
    return std::make_unique<NestingSink>(&reports);
  };
  ErrMessage(1, "outer", "s", "outer");
  ErrMessage(3, "later", "s", "later");
  EXPECT_EQ(1, sinks_made);
  ASSERT_EQ(3u, reports.size());
  EXPECT_EQ("outer", reports[0].description);
  EXPECT_TRUE(reports[0].first);
  EXPECT_EQ("nested", reports[1].description);
  EXPECT_FALSE(reports[1].first);
  EXPECT_EQ("later", reports[2].description);
  EXPECT_EQ(3, vk::Report().ReportCount);
}

// Given a failing statement, the response should report it under the context, keep the
// target unchanged and run the next statement.
TEST_F(ErrorReportTest, FailingStatementIsReportedAndTheNextRuns) {
  ErrorResponse on("Varkelon.Timer_Timer.SetzeKommZeile");
  int target = 5;
  bool ok = on([&] { target = Value::Int32(40000).ToInt16(); });
  bool next = on([&] { target += 1; });
  EXPECT_FALSE(ok);
  EXPECT_TRUE(next);
  EXPECT_EQ(6, target);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(err::kOverflow, reports[0].number);
  EXPECT_EQ("Overflow", reports[0].description);
  EXPECT_EQ("Varkelon", reports[0].source);
  EXPECT_EQ("###U:### ###B:false### ###F:0###Varkelon.Timer_Timer.SetzeKommZeile", reports[0].text);
}

// Given a failing branch test, the first branch should run; a working test should give its
// own answer without a report.
TEST_F(ErrorReportTest, FailingBranchTestCountsAsTrue) {
  ErrorResponse on("Ctx");
  EXPECT_TRUE(on.test([]() -> bool { throw test::FakeFailure(); }));
  EXPECT_FALSE(on.test([] { return false; }));
  EXPECT_TRUE(on.test([] { return true; }));
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(1001, reports[0].number);
}

// Given a failing loop-end test, the loop should end after the report.
TEST_F(ErrorReportTest, FailingLoopTestEndsTheLoop) {
  ErrorResponse on("Ctx");
  Value bound = Value::Int16(3);  // not an array: UBound raises 13
  int passes = 0;
  for (int i = 0; on.loop([&] { return i <= bound.UBound(); }); ++i) ++passes;
  EXPECT_EQ(0, passes);
  int counted = 0;
  for (int i = 1; on.loop([&] { return i <= 3; }); ++i) ++counted;
  EXPECT_EQ(3, counted);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(err::kTypeMismatch, reports[0].number);
}

// Given a detail, reports should carry context, a blank and the detail as it is at the
// time of the report; an empty detail still adds the blank.
TEST_F(ErrorReportTest, DetailFollowsTheContext) {
  ErrorResponse on("Varkelon.InitLet");
  std::string detail;
  on.set_detail(&detail);
  on([] { Raise(err::kInvalidCall); });
  detail = "Data read failed";
  on([] { Raise(err::kInvalidCall); });
  EXPECT_EQ(std::vector<std::string>({"###U:### ###B:false### ###F:0###Varkelon.InitLet ",
                                      "###U:### ###B:false### ###F:0###Varkelon.InitLet "
                                      "Data read failed"}),
            Texts());
}

// Given exceptions that are not run-time errors, the report should carry error 51 from
// Varkelon, with the exception's text where it has one.
TEST_F(ErrorReportTest, OtherExceptionsBecomeError51) {
  ErrorResponse on("Ctx");
  on([] { throw std::out_of_range("index 7"); });
  on([] { throw 42; });
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(51, reports[0].number);
  EXPECT_EQ("index 7", reports[0].description);
  EXPECT_EQ("Varkelon", reports[0].source);
  EXPECT_EQ(51, reports[1].number);
  EXPECT_EQ("Internal error", reports[1].description);
  EXPECT_EQ("Varkelon", reports[1].source);
}

// Given Quietly, a failure should be swallowed without a report.
TEST_F(ErrorReportTest, QuietlyIgnoresWithoutAReport) {
  EXPECT_FALSE(Quietly([] { Raise(err::kOverflow); }));
  EXPECT_TRUE(Quietly([] {}));
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(0, vk::Report().ReportCount);
}

}  // namespace
}  // namespace vk
