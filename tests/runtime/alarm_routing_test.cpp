// What reaches the alarm list besides the exchange: the error reports and the faults of
// the files the control writes, and both routes taken back again.

#include "runtime/alarm_routing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "support/error_report.h"
#include "test.h"

namespace vk::runtime {
namespace {

class AlarmRoutingTest : public test::CoreTest {
 protected:
  std::vector<const Alarm*> Active(AlarmKind kind) {
    std::vector<const Alarm*> found;
    for (const Alarm* a : alarms.Current()) {
      if (a->kind == kind && a->active) found.push_back(a);
    }
    return found;
  }

  AlarmList alarms;
  AlarmKeeper keeper{alarms};
  Languages languages;
  StationWatches watches{alarms, languages};
};

TEST_F(AlarmRoutingTest, AFileFaultIsOneAlarmUntilTheFileWorksAgain) {
  // Given the file faults routed, a fault should be one alarm however often it
  // repeats; another error of the same file and action should take its place; the
  // file working again should clear it; a fault of another action is an alarm of its
  // own.
  AlarmRouting routing(keeper, alarms, languages, watches);
  routing.TellFileFaults("prog");
  const std::string log = dir.File("Varkelon-M1_1.log");
  using Action = FileFault::Action;
  Env().file_fault({Action::AppendLog, log, ENOSPC});
  Env().file_fault({Action::AppendLog, log, ENOSPC});
  ASSERT_EQ(1u, Active(AlarmKind::Program).size());
  EXPECT_EQ(log, Active(AlarmKind::Program)[0]->context);
  Env().file_fault({Action::AppendLog, log, EACCES});
  ASSERT_EQ(1u, Active(AlarmKind::Program).size());
  EXPECT_EQ(std::to_string(EACCES), Active(AlarmKind::Program)[0]->cause.substr(
                                        Active(AlarmKind::Program)[0]->cause.rfind('\n') + 1));
  Env().file_fault({Action::ShortenLog, log, ENOSPC});
  EXPECT_EQ(2u, Active(AlarmKind::Program).size());
  Env().file_fault({Action::AppendLog, log, 0});
  Env().file_fault({Action::ShortenLog, log, 0});
  EXPECT_TRUE(Active(AlarmKind::Program).empty());
}

TEST_F(AlarmRoutingTest, BothRoutesGoBackWhenItGoes) {
  // Given the error reports and file faults routed into the list, a report should
  // raise a run-time error's alarm; once the routing goes, the sink it made and its
  // file fault handler should be gone and the sink factory before it back.
  {
    AlarmRouting routing(keeper, alarms, languages, watches);
    routing.ReportToEvents();
    routing.TellFileFaults("prog");
    ASSERT_TRUE(Env().file_fault);
    ErrMessage(-1, "first", "source", "context");
    EXPECT_EQ(1u, Active(AlarmKind::RunTime).size());
  }
  EXPECT_FALSE(Env().file_fault);
  // The sink it made refers to the keeper: gone with it; the factory before is back.
  EXPECT_EQ(nullptr, Report().ReportObject);
  std::unique_ptr<ErrorSink> sink = Env().error_sink_factory();
  sink->ErrMessage(-2, "second", "source", "text", true);
  EXPECT_EQ(1u, reports.size());
  EXPECT_EQ(1u, Active(AlarmKind::RunTime).size());
}

TEST_F(AlarmRoutingTest, AReportAfterTheRoutingWentIsNotLost) {
  // Given a routing that took a report and went, a report after it should reach the
  // sink of the factory back in place, not be lost with the routing's sink.
  {
    AlarmRouting routing(keeper, alarms, languages, watches);
    routing.ReportToEvents();
    ErrMessage(-1, "first", "source", "context");
  }
  ErrMessage(-2, "second", "source", "context");
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ("second", reports[0].description);
}

}  // namespace
}  // namespace vk::runtime
