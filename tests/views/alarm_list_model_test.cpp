// The panel's view of the alarm list: the Qt model over the runtime's list.

#include "views/alarm_list_model.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/qt/qt_test_app.h"
#include "runtime/alarm_fixture.h"

namespace vk::views {
namespace {

using runtime::AlarmKind;
using runtime::AlarmList;

TEST(AlarmListModelTest, FollowsTheListWithMarksHeadingsAndGroups) {
  // Given the active and the history model on a list, alarms should show newest first
  // under headings in the current language, an unacknowledged active one with the mark
  // and bold, the cause's key in its tooltip; one that leaves the active list stays in
  // the history; in a flood the active model takes a cause's alarms together.
  qttest::TestApp();
  Languages languages;
  std::string error;
  ASSERT_TRUE(languages.LoadFolder(qttest::ShippedLanguageFolder(), error)) << error;
  ASSERT_TRUE(languages.SetCurrent("de"));
  AlarmList alarms;
  AlarmListModel active(alarms, languages, AlarmListModel::Mode::Active);
  AlarmListModel history(alarms, languages, AlarmListModel::Mode::History);
  auto station = [&](const std::string& label, int16_t code) {
    return alarms.Raise(test::StationAlarm(label, code));
  };
  uint64_t first = station("M1:1", 5);
  station("M1:2", 53);
  ASSERT_EQ(active.rowCount(), 2);
  using C = AlarmListModel::Column;
  auto cell = [](const AlarmListModel& m, int row, int column, int role = Qt::DisplayRole) {
    return m.data(m.index(row, column), role);
  };
  EXPECT_EQ(cell(active, 0, C::kStation).toString(), "M1:2");
  EXPECT_EQ(cell(active, 1, C::kCause).toString(), "Übertragungsfehler (5)");
  EXPECT_EQ(cell(active, 1, C::kState).toString().toStdString(),
            std::string(AlarmListModel::kMark) + "aktiv, nicht quittiert");
  EXPECT_TRUE(cell(active, 1, C::kState, AlarmListModel::kUnacknowledgedRole).toBool());
  EXPECT_NE(cell(active, 1, C::kCause, Qt::ToolTipRole).toString().indexOf("@RazoZovurIviz"), -1);
  EXPECT_EQ(active.headerData(C::kTime, Qt::Horizontal).toString(), "Zeit");
  EXPECT_EQ(active.headerData(C::kAcknowledged, Qt::Horizontal).toString(), "Quittiert");

  alarms.Acknowledge(first, "anna@line1");
  EXPECT_EQ(cell(active, 1, C::kState).toString(), "aktiv, quittiert");
  EXPECT_FALSE(cell(active, 1, C::kState, AlarmListModel::kUnacknowledgedRole).toBool());
  EXPECT_NE(cell(active, 1, C::kAcknowledged).toString().indexOf("von anna@line1"), -1);
  alarms.Clear(AlarmKind::Station, "M1:1", "status");
  EXPECT_EQ(active.rowCount(), 1);
  ASSERT_EQ(history.rowCount(), 2);
  EXPECT_EQ(cell(history, 1, C::kState).toString(), "gegangen, quittiert");
  EXPECT_FALSE(cell(history, 1, C::kEnd).toString().isEmpty());

  for (int n = 3; n <= 13; ++n) station("M1:" + std::to_string(n), 5);
  ASSERT_EQ(active.rowCount(), 12);
  active.SetGrouped(true);
  ASSERT_EQ(active.rowCount(), 2);
  EXPECT_EQ(cell(active, 0, C::kCause).toString(), "Übertragungsfehler (5)");
  EXPECT_EQ(cell(active, 0, C::kDescription).toString(), "11 Alarme dieser Ursache");
  EXPECT_TRUE(cell(active, 0, C::kStation).toString().startsWith("M1:13, M1:12, M1:11"));
  EXPECT_EQ(active.IdsOf(0).size(), 11u);
  EXPECT_EQ(cell(active, 1, C::kStation).toString(), "M1:2");
  active.SetGrouped(false);
  EXPECT_EQ(active.rowCount(), 12);
}

}  // namespace
}  // namespace vk::views
