#include "runtime/report_condenser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QtGlobal>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "runtime/qt/exchange_runtime.h"
#include "support/error_report.h"

#include "qt_app.h"
#include "test.h"

namespace vk::runtime {
namespace {

TEST(ReportCondenserTest, OneLineAMinutePerCauseWithTheCountOfTheRest) {
  // Given reports of two causes, the same cause on other variables and stations, the
  // table of what each report prints: the first of a cause, then nothing for a minute,
  // then a line with how many were left out; what is left out at the end is told.
  test::FakeClock clock;
  const DateTime t0 = clock.now;
  static const struct {
    int at;  // seconds after the start
    const char* description;
    const char* printed;  // "" for nothing
  } cases[] = {
      {0, "PLC read failed: A", "A"},
      {10, "PLC read failed: B", ""},
      {20, "Type mismatch", "Type mismatch"},
      {59, "PLC read failed: A", ""},
      {60, "PLC read failed: C", "C (and 2 more like it since 21:22:05)"},
      {70, "PLC read failed: D", ""},
      {80, "Type mismatch", "Type mismatch"},
  };
  ReportCondenser condenser;
  for (const auto& c : cases) {
    const std::string description = c.description;
    const std::string line =
        description.rfind("PLC", 0) == 0 ? description.substr(17) : description;
    EXPECT_EQ(condenser.Line(1006, description, "Simulation", line, t0 + c.at / 86400.0), c.printed)
        << c.at;
  }
  EXPECT_EQ(condenser.Pending(),
            std::vector<std::string>{"(1 more like it since 21:23:05, the last: D)"});
  EXPECT_TRUE(condenser.Pending().empty()) << "told once";
}

TEST(ReportCondenserTest, TheHostsSinkCountsEveryReportAndPrintsTheFirst) {
  // Given the host's sink and three reports of one cause within a minute, the metrics'
  // count should see three, standard error one line, and the rest when the sink goes.
  test::FakeClock clock;
  Clock* previous = Env().clock;
  Env().clock = &clock;
  int reports = 0;
  ::testing::internal::CaptureStderr();
  {
    std::unique_ptr<ErrorSink> sink = MakeHostErrorSink([&reports] { ++reports; });
    for (const char* name : {"A", "B", "C"}) {
      sink->ErrMessage(
          1101, std::string("PLC not reachable: 127.0.0.1:1502: refused (read of ") + name + ")",
          "Modbus", "###U:### ###B:true### ###F:0###Varkelon.Timer_Timer", false);
    }
    EXPECT_EQ(reports, 3);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  Env().clock = previous;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_EQ(
      err.rfind("error 1101 (PLC not reachable: 127.0.0.1:1502: refused (read of A)) from Modbus",
                0),
      0u)
      << err;
  EXPECT_NE(err.find("(2 more like it since 21:22:05, the last: error 1101"), std::string::npos)
      << err;
}

TEST(ReportCondenserTest, NoLineShowsTheReportTextsMarkup) {
  // Given reports whose text carries the markup for the error-message component, each
  // line for people (the core's own sink, the hosts' line and the count of what was
  // left out) should say where the error happened and nothing of the markup.
  test::FakeClock clock;
  static const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"###U:Razo Zovuriviz - Varkelon 10### ###B:true### ###F:33023###Varkelon.Terminate",
       "error 1101 (PLC not reachable) from Modbus in Varkelon.Terminate"},
      {"###U:### ###B:false### ###F:0###Varkelon.Timer_Timer.DatenOrvitoPLC DataOrvitoPLC x",
       "error 1101 (PLC not reachable) from Modbus in Varkelon.Timer_Timer.DatenOrvitoPLC "
       "DataOrvitoPLC x"},
      {"Varkelon.InitLet", "error 1101 (PLC not reachable) from Modbus in Varkelon.InitLet"},
      {"###U:### ###B:false### ###F:0###", "error 1101 (PLC not reachable) from Modbus"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorReportLine(1101, "PLC not reachable", "Modbus", c.text, false), c.line);
    ReportCondenser condenser;
    condenser.Line(1101, "PLC not reachable", "Modbus", "first", clock.now);
    condenser.Line(1101, "PLC not reachable", "Modbus",
                   ErrorReportLine(1101, "PLC not reachable", "Modbus", c.text, false), clock.now);
    const std::vector<std::string> pending = condenser.Pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0], std::string("(1 more like it since 21:22:05, the last: ") + c.line + ")");
  }
}

TEST(ReportCondenserTest, AProgramOnTheRuntimeGetsTheHostsSinkAndTheAlarms) {
  // Given a program that creates the runtime and nothing more, the reports of one cause
  // should be one line on standard error without the report text's markup (the rest
  // told when the sink goes) and an alarm in the runtime's list, as in the hosts.
  test::ScopedCoreApplication app;
  ::testing::internal::CaptureStderr();
  {
    ExchangeRuntime runtime;
    for (const char* name : {"A", "B", "C"}) {
      ErrMessage(1101,
                 std::string("PLC not reachable: 127.0.0.1:1502: refused (read of ") + name + ")",
                 "Modbus", "Varkelon.Timer_Timer.StatusAuswerten");
    }
    EXPECT_EQ(runtime.alarms().Current().size(), 1u);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_EQ(err.find("###"), std::string::npos) << err;
  EXPECT_NE(err.find(" from Modbus [first] in Varkelon.Timer_Timer.StatusAuswerten\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("(2 more like it since "), std::string::npos) << err;
}

}  // namespace
}  // namespace vk::runtime
