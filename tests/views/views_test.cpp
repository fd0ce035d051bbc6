// The operator's views of the SDK in a program of its own, without the panel: a
// station with its state badge and connection line, placed by a StationSet, and the
// alarm list with the response beside the selected alarm. On the simulation.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QCoreApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>
#include <string>

#include "control/stamp.h"
#include "platform/environment.h"
#include "platform/qt/qt_test_app.h"
#include "platform/station_names.h"
#include "runtime/alarm_keeper.h"
#include "runtime/alarm_responses.h"
#include "runtime/qt/exchange_runtime.h"
#include "runtime/qt/station_set.h"
#include "runtime/station_alarm.h"
#include "test.h"
#include "views/alarm_view.h"
#include "views/station_view.h"
#include "views/widget_fixture.h"

namespace vk::views {
namespace {

class ViewsTest : public ::testing::Test, protected test::SimulationWidgets {
 protected:
  static void SetUpTestSuite() { qttest::TestApp(); }

  void SetUp() override {
    StartRuntime("en");
    window = std::make_unique<QWidget>();
    column = new QVBoxLayout(window.get());
  }
  void TearDown() override {
    set.reset();  // the Stamps before their surfaces
    window.reset();
    StopRuntime();
  }
  bool TickUntil(size_t i, int16_t code) {
    for (int t = 0; t < 25 && (*set)[i].stamp->CurrentValues.StatusCode != code; ++t) {
      (*set)[i].stamp->Timer_Timer();
    }
    return (*set)[i].stamp->CurrentValues.StatusCode == code;
  }

  std::unique_ptr<QWidget> window;
  QVBoxLayout* column = nullptr;
  std::unique_ptr<runtime::StationSet> set;
};

TEST_F(ViewsTest, AStationViewShowsItsStateAndADownConnectionWithoutAnyCodeOfTheProgram) {
  // Given two StationViews of a StationSet in a window of the program's own, the badge
  // beside each indicator should say the state in words with its code as it changes
  // (in the language chosen), the line under each should name the PLC while it is not
  // reachable, and the set's end should leave the PLC at status 0 from each.
  set = std::make_unique<runtime::StationSet>(*runtime);
  StationView* views[2];
  for (int16_t n = 1; n <= 2; ++n) {
    views[n - 1] = new StationView(*set, {"M1", n, 0});
    column->addWidget(views[n - 1]);
  }
  int changes = 0;
  set->on_change = [&](runtime::StationSet::Station&) { ++changes; };
  window->show();
  EXPECT_EQ(views[0]->surface().stateBadge().text(), "") << "nothing before Init";
  set->InitAll();
  ASSERT_TRUE(TickUntil(0, 3));
  ASSERT_TRUE(TickUntil(1, 3));
  EXPECT_GT(changes, 0);
  EXPECT_EQ(views[0]->surface().stateBadge().text().toStdString(), "in order (3)");
  EXPECT_TRUE(views[0]->surface().stateBadge().isVisible());

  runtime->world().SetStationStatus("M1_StampInspection_2", Value::Int16(3));
  ASSERT_TRUE(TickUntil(1, 53));
  EXPECT_EQ(views[1]->surface().stateBadge().text().toStdString(), "station error 53");
  EXPECT_TRUE(set->operator[](1).alarm->alarmed()) << "the set keeps its alarm";
  ASSERT_TRUE(runtime->languages().SetCurrent("de"));
  EXPECT_EQ(views[0]->surface().stateBadge().text().toStdString(), "in Ordnung (3)");
  ASSERT_TRUE(runtime->languages().SetCurrent("en"));

  EXPECT_TRUE(views[0]->notice().isHidden());
  PlcFails();
  for (StationView* v : views) {
    EXPECT_EQ(v->notice().Text().rfind("\xE2\x9A\xA0 PLC not reachable since ", 0), 0u)
        << v->notice().Text();
    EXPECT_TRUE(v->notice().isVisible());
  }
  runtime->keeper().PlcCall(nullptr);
  EXPECT_EQ(views[1]->notice().Text(), "");

  set.reset();
  for (int16_t n : {1, 2}) {
    EXPECT_EQ(runtime->world().PlcValue(StationNames::For("M1", n).status), Value::Int16(0)) << n;
  }
  EXPECT_EQ(views[0]->station(), nullptr) << "the view let the station go";
}

TEST_F(ViewsTest, TheAlarmViewShowsTheResponseBesideTheSelectedAlarm) {
  // Given a station that lost its server, then the PLC not reachable and a transfer
  // fault that follows from it, the alarm view should show beside the list what to do
  // about the most urgent alarm (the connection) while none is selected, about the one
  // selected otherwise, in the operator's language; a cleared and acknowledged one from
  // the history too.
  AlarmView view(*runtime);
  view.resize(1200, 300);
  view.show();
  auto station = [](const char* label, int16_t code) {
    runtime::Alarm a;
    a.kind = runtime::AlarmKind::Station;
    a.station = label;
    a.cause = runtime::StationAlarm::kCause;
    a.number = code;
    a.source = "@Varkelon.Alarm.Source.Status";
    a.severity = runtime::Severity::Medium;
    return a;
  };
  runtime->alarms().Raise(station("M1:1", 4));
  PlcFails();
  runtime->alarms().Raise(station("M1:2", 5));
  ASSERT_EQ(view.alarmTable().model()->rowCount(), 3);
  const Languages& words = runtime->languages();
  auto shown = [&] { return view.ResponseText(); };
  EXPECT_EQ(shown().rfind("What to do\nPLC not reachable: 127.0.0.1:1502\n", 0), 0u) << shown();
  EXPECT_NE(shown().find(words.Text("@Varkelon.Response.Plc")), std::string::npos) << shown();

  view.alarmTable().selectRow(2);
  EXPECT_EQ(shown(),
            "What to do\nM1:1: no server (4)\n" + words.Text("@Varkelon.Response.Status.4"));
  ASSERT_TRUE(runtime->languages().SetCurrent("de"));
  EXPECT_EQ(shown(),
            "Was tun\nM1:1: kein Server (4)\n" + words.Text("@Varkelon.Response.Status.4"));
  EXPECT_NE(shown().find("Reset"), std::string::npos);

  view.alarmTable().clearSelection();
  EXPECT_NE(shown().find("SPS nicht erreichbar"), std::string::npos) << shown();
  EXPECT_EQ(view.AcknowledgeAll(), 3u);
  runtime->keeper().PlcCall(nullptr);
  for (const char* label : {"M1:1", "M1:2"}) {
    runtime->alarms().Clear(runtime::AlarmKind::Station, label, runtime::StationAlarm::kCause);
  }
  EXPECT_EQ(view.alarmTable().model()->rowCount(), 0);
  EXPECT_EQ(shown(), "Was tun\n" + words.Text("@Varkelon.Response.None"));
  view.tabs().setCurrentIndex(1);
  view.historyTable().selectRow(1);  // the PLC, raised second
  EXPECT_NE(shown().find("SPS nicht erreichbar"), std::string::npos) << shown();
}

}  // namespace
}  // namespace vk::views
