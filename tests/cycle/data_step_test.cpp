#include "cycle/data_step.h"

#include <optional>
#include <string>
#include <vector>

#include "test.h"

namespace vk {
namespace {

constexpr int16_t kUnchangedNumber = 99;
constexpr const char* kUnchangedInput = "an earlier error line";

// One status request and what the data step should make of it. The record starts
// in order (State 1, ErrorStatus 1) with an earlier error line on display.
struct RequestCase {
  const char* name;
  std::optional<Value> answer;  // none: the call raises
  bool has_runtime;
  bool result;
  int16_t state;
  int16_t error_status;
  int16_t line_number;
  const char* line_input;
};

const RequestCase kRequestCases[] = {
    {"status 0", Value::Int16(0), true, false, 4, 0, 50, "$$$@RazoZovuriviz.Status.50$$$"},
    {"status 1", Value::Int16(1), true, true, 1, 1, kUnchangedNumber, kUnchangedInput},
    {"status 2", Value::Int16(2), true, false, 4, 2, 52, "$$$@RazoZovuriviz.Status.52$$$"},
    {"status 3", Value::Int16(3), true, false, 4, 3, 53, "$$$@RazoZovuriviz.Status.53$$$"},
    {"status 4", Value::Int16(4), true, false, 4, 4, 54, "$$$@RazoZovuriviz.Status.54$$$"},
    {"status 7", Value::Int16(7), true, false, 4, 7, kUnchangedNumber, kUnchangedInput},
    {"status -1", Value::Int16(-1), true, false, 4, -1, 50, "$$$@Varkelon.Status.NoCode$$$ -1"},
    {"status -47", Value::Int16(-47), true, false, 4, -47, 50, "$$$@Varkelon.Status.NoCode$$$ -47"},
    {"status -32768", Value::Int16(-32768), true, false, 4, -32768, 50,
     "$$$@Varkelon.Status.NoCode$$$ -32768"},
    {"status 32717", Value::Int16(32717), true, false, 4, 32717, kUnchangedNumber, kUnchangedInput},
    {"status 32718", Value::Int16(32718), true, false, 4, 32718, 50,
     "$$$@Varkelon.Status.NoCode$$$ 32718"},
    {"32-bit status 2", Value::Int32(2), true, false, 4, 2, 52, "$$$@RazoZovuriviz.Status.52$$$"},
    {"request raises", std::nullopt, true, false, 3, 1, 20, "$$$@RazoZovuriviz.Status.20$$$"},
    {"answer not a number", Value::String("x"), true, false, 3, 1, 20,
     "$$$@RazoZovuriviz.Status.20$$$"},
    {"answer too large", Value::Int32(70000), true, false, 3, 1, 20,
     "$$$@RazoZovuriviz.Status.20$$$"},
    {"no server runtime", Value::Int16(1), false, false, 3, 1, 20,
     "$$$@RazoZovuriviz.Status.20$$$"},
};

class SchrittDatenTest : public test::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    Prepare(r);
  }

  void Prepare(InterfaceStateRecord& rec) {
    rec.ContextName = "Varkelon";
    rec.StationName = "Station3";
    rec.TimerTimeOut = 3;
    rec.LogfileName = dir.File("Station3.log");
    rec.LogfileSize = 1000;
    rec.LogfileLevel = 0;
    rec.LogFileButton = &button;
    rec.ServerRuntime = server.CreateRuntime();
    server.calls.clear();
    rec.State = 1;
    rec.ErrorStatus = 1;
    rec.ErrorLineNumber = kUnchangedNumber;
    rec.ErrorLineInput = kUnchangedInput;
  }

  void Arrange(const RequestCase& c, InterfaceStateRecord& rec) {
    Prepare(rec);
    if (!c.has_runtime) rec.ServerRuntime.reset();
    server.status_fails = !c.answer.has_value();
    if (c.answer) server.status = *c.answer;
  }

  // The texts of the log lines, without kind, date and time.
  std::vector<std::string> LoggedTexts() {
    std::vector<std::string> texts;
    for (const std::string& line : test::ReadLines(r.LogfileName)) {
      size_t start = 0;
      for (int field = 0; field < 3 && start != std::string::npos; ++field) {
        size_t sep = line.find("; ", start);
        start = sep == std::string::npos ? sep : sep + 2;
      }
      texts.push_back(start == std::string::npos ? line : line.substr(start));
    }
    return texts;
  }

  test::FakeButton button;
  test::FakeLanguage language;
  InterfaceStateRecord r;
};

TEST_F(SchrittDatenTest, SetsStateAndResultFromTheServersAnswer) {
  // Given each kind of answer to the status request, should set State, keep or take
  // ErrorStatus and return true only for an in-order station, reporting nothing.
  for (const RequestCase& c : kRequestCases) {
    SCOPED_TRACE(c.name);
    InterfaceStateRecord rec;
    Arrange(c, rec);
    EXPECT_EQ(c.result, SchrittDaten(rec, &language));
    EXPECT_EQ(c.state, rec.State);
    EXPECT_EQ(c.error_status, rec.ErrorStatus);
  }
  EXPECT_TRUE(reports.empty());
}

TEST_F(SchrittDatenTest, ShowsTheErrorLineOfTheServersAnswer) {
  // Given each kind of answer to the status request, should show its error line
  // (or leave the earlier one) with the key and number of the status table.
  for (const RequestCase& c : kRequestCases) {
    SCOPED_TRACE(c.name);
    InterfaceStateRecord rec;
    Arrange(c, rec);
    SchrittDaten(rec, &language);
    EXPECT_EQ(c.line_number, rec.ErrorLineNumber);
    EXPECT_EQ(c.line_input, rec.ErrorLineInput);
  }
}

TEST_F(SchrittDatenTest, StampsTheErrorLineWithTheTimeOfDay) {
  // Given status 0, should pass the current time of day, without its date.
  server.status = Value::Int16(0);
  SchrittDaten(r, &language);
  EXPECT_DOUBLE_EQ(TimeOfDay(clock.now), r.ErrorLineTime);
}

TEST_F(SchrittDatenTest, AsksForTheStationWithTheTimeOut) {
  // Given a station name and a time-out, should pass both with the one request.
  r.TimerTimeOut = 7;
  SchrittDaten(r, &language);
  EXPECT_EQ(std::vector<std::string>({"ErrorStatus Station3 7"}), server.calls);
}

TEST_F(SchrittDatenTest, FailedRequestAfterStatusTwoKeepsItAndShowsErrorTwenty) {
  // Given a request with status 2 and then a failing one, should show 52 again from
  // the kept ErrorStatus and then 20, leaving State 3.
  server.status = Value::Int16(2);
  EXPECT_FALSE(SchrittDaten(r, &language));
  EXPECT_EQ(4, r.State);

  server.status_fails = true;
  EXPECT_FALSE(SchrittDaten(r, &language));
  EXPECT_EQ(3, r.State);
  EXPECT_EQ(2, r.ErrorStatus);
  EXPECT_EQ(4, StatusCodeFor(r.State, r.ErrorStatus));
  EXPECT_TRUE(reports.empty());
}

TEST_F(SchrittDatenTest, FailedRequestAfterStatusTwoLogsBothLines) {
  // Given a request with status 2 and then a failing one, should log 52, then 52
  // again and 20, and end with error 20 on the error line.
  server.status = Value::Int16(2);
  SchrittDaten(r, &language);
  server.status_fails = true;
  SchrittDaten(r, &language);

  EXPECT_EQ(20, r.ErrorLineNumber);
  EXPECT_EQ("$$$@RazoZovuriviz.Status.20$$$", r.ErrorLineInput);
  EXPECT_EQ(std::vector<std::string>({"#52: [@RazoZovuriviz.Status.52]",
                                      "#52: [@RazoZovuriviz.Status.52]",
                                      "#20: [@RazoZovuriviz.Status.20]"}),
            LoggedTexts());
}

TEST_F(SchrittDatenTest, RecoversWhenTheStationIsInOrderAgain) {
  // Given a failed request and then status 1, should return true with State 1.
  server.status_fails = true;
  EXPECT_FALSE(SchrittDaten(r, &language));
  server.status_fails = false;
  server.status = Value::Int16(1);
  EXPECT_TRUE(SchrittDaten(r, &language));
  EXPECT_EQ(1, r.State);
  EXPECT_EQ(3, StatusCodeFor(r.State, r.ErrorStatus));
}

TEST_F(SchrittDatenTest, FailingLanguageIsReportedUnderTheStepsContext) {
  // Given status 0 and a failing language component, should report the lookup once
  // under the step's own context and still show error 50.
  server.status = Value::Int16(0);
  language.fail = true;
  EXPECT_FALSE(SchrittDaten(r, &language));
  ASSERT_EQ(1u, reports.size());
  const std::string context = "Varkelon.SchrittDaten.SetzeFehlerZeile.HoleIndexText";
  EXPECT_EQ("###U:### ###B:false### ###F:0###" + context, reports[0].text);
  EXPECT_EQ("language component failed", reports[0].description);
  EXPECT_EQ(50, r.ErrorLineNumber);
  EXPECT_EQ(4, r.State);
}

}  // namespace
}  // namespace vk
