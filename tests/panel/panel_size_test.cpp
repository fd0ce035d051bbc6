// The panel's first size on a kiosk screen of 1280 x 800 without a window manager (Qt's
// offscreen platform with a screen of that size): what it shows of the stations and the
// alarm list when the PLC fails, in English and German.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "panel_window.h"
#include "platform/environment.h"
#include "platform/qt/qt_test_app.h"
#include "runtime/qt/exchange_runtime.h"
#include "test.h"
#include "views/alarm_list_model.h"
#include "views/widget_fixture.h"

namespace vk::panel {
namespace {

const std::vector<stations::StationOption> kStations = {{"M1", 1, 0}, {"M1", 2, 0}};

class PanelSizeTest : public ::testing::TestWithParam<const char*>,
                      protected test::SimulationWidgets {
 protected:
  static void SetUpTestSuite() {
    // The screen, before the application that reads it exists (ctest runs each case
    // in a process of its own).
    if (QCoreApplication::instance() == nullptr) {
      static test::TempDir config;
      const std::string file = config.File("kiosk.json");
      test::WriteFile(file,
                      "{\"screens\": [{\"name\": \"kiosk\", \"x\": 0, \"y\": 0, \"width\": 1280,"
                      " \"height\": 800, \"logicalDpi\": 96, \"logicalBaseDpi\": 96,"
                      " \"dpr\": 1}]}");
      setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + file).c_str(), 1);
    }
    qttest::TestApp();
  }

  void SetUp() override {
    const QSize screen = QGuiApplication::primaryScreen()->availableSize();
    if (screen != QSize(1280, 800)) {
      GTEST_SKIP() << "the screen is " << screen.width() << "x" << screen.height()
                   << ": another case made the application first (run this case alone)";
    }
    StartRuntime(GetParam());
    window = std::make_unique<PanelWindow>(*runtime, kStations, ini);
    window->show();
  }
  void TearDown() override {
    window.reset();
    StopRuntime();
  }

  std::unique_ptr<PanelWindow> window;
};

TEST_P(PanelSizeTest, AtTheFirstSizeAPlcFaultShowsEveryStationAndEveryAlarmColumn) {
  // Given the panel opened on the kiosk screen and its stations in order, when the PLC
  // fails the stations should still be in view whole, with the line under each, the
  // window within the screen and as wide as it allows, and every column of the alarm
  // list should begin in view with its first characters, the response beside it.
  window->InitStations();
  for (size_t i = 0; i < window->size(); ++i) {
    for (int t = 0; t < 20 && window->control(i).CurrentValues.StatusCode != 3; ++t) {
      window->control(i).Timer_Timer();
    }
    ASSERT_EQ(window->control(i).CurrentValues.StatusCode, 3) << i;
  }
  PlcFails();
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();

  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(screen.contains(window->frameGeometry()))
      << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
      << window->frameGeometry().width() << "x" << window->frameGeometry().height();
  EXPECT_EQ(window->frameGeometry().width(), screen.width())
      << "the alarm list wants the whole width";

  auto* scroll = window->findChild<QScrollArea*>("StationScroll");
  ASSERT_NE(scroll, nullptr);
  EXPECT_FALSE(scroll->verticalScrollBar()->isVisible()) << "no station under a scroll bar";
  for (size_t i = 0; i < window->size(); ++i) {
    EXPECT_NE(window->NoticeText(i), "") << i;
    QWidget& view = *window->surface(i).parentWidget();
    const QRect in_view(view.mapTo(scroll->viewport(), QPoint(0, 0)), view.size());
    EXPECT_TRUE(scroll->viewport()->rect().contains(in_view)) << "station " << i;
  }

  QTableView& table = window->alarmTable();
  ASSERT_EQ(table.model()->rowCount(), 1);
  EXPECT_EQ(table.horizontalScrollBar()->value(), 0);
  EXPECT_LE(table.horizontalHeader()->length(), table.viewport()->width())
      << "the columns share the width, nothing scrolls";
  const int three = 3 * table.fontMetrics().averageCharWidth();
  for (int c = 0; c < views::AlarmListModel::kColumns; ++c) {
    const int left = table.columnViewportPosition(c);
    const std::string heading =
        table.model()->headerData(c, Qt::Horizontal).toString().toStdString();
    EXPECT_GE(left, 0) << heading;
    EXPECT_LE(left + three, table.viewport()->width()) << heading << " begins out of view";
    EXPECT_GE(table.columnWidth(c), three) << heading;
  }
  QWidget* pane = window->findChild<QWidget*>("ResponsePane");
  ASSERT_NE(pane, nullptr);
  EXPECT_TRUE(pane->isVisible());
  EXPECT_LE(pane->mapTo(window.get(), QPoint(pane->width(), 0)).x(), window->width());
  EXPECT_NE(
      window->alarmView().ResponseText().find(runtime->languages().Text("@Varkelon.Response.Plc")),
      std::string::npos)
      << window->alarmView().ResponseText();

  std::filesystem::path shots =
      std::filesystem::path(VARKELON_BIN_DIR).parent_path() / "screenshots";
  std::filesystem::create_directories(shots);
  EXPECT_TRUE(window->grab().save(QString::fromStdString(
      (shots / ("panel_1280x800_plc_fault_" + std::string(GetParam()) + ".png")).string())));
}

INSTANTIATE_TEST_SUITE_P(Languages, PanelSizeTest, ::testing::Values("en", "de"));

}  // namespace
}  // namespace vk::panel
