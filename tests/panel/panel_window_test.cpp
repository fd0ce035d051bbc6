// The operator panel's window in the test process, on the simulation: its layout,
// its one language chooser, the Simulation menu and the end of a run.

#include "panel_window.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "runtime/alarm_fixture.h"

#include "control/stamp.h"
#include "platform/environment.h"
#include "platform/language/language_setting.h"
#include "platform/qt/qt_test_app.h"
#include "platform/sim/sim_process.h"
#include "program/qt/program_run.h"
#include "runtime/alarm_keeper.h"
#include "runtime/qt/exchange_runtime.h"
#include "runtime/qt/host_start.h"
#include "simulation_menu.h"
#include "support/error_report.h"
#include "test.h"
#include "views/alarm_list_model.h"
#include "views/widget_fixture.h"

namespace vk::panel {
namespace {

const std::vector<stations::StationOption> kStations = {{"M1", 1, 0}, {"M1", 2, 0}};

class PanelWindowTest : public ::testing::Test, protected test::SimulationWidgets {
 protected:
  static void SetUpTestSuite() { qttest::TestApp(); }

  void SetUp() override {
    StartRuntime("de");
    for (const stations::StationOption& s : kStations) runtime->AddStation(s);
    window = std::make_unique<PanelWindow>(*runtime, kStations, ini);
    window->show();
  }
  void TearDown() override {
    window.reset();
    StopRuntime();
  }

  /// A new runtime and window for `stations` on the settings file `settings`, on the
  /// server backend `server` and the PLC backend `plc` (empty: the settings' choice, by
  /// default the simulation).
  void Rebuild(const std::vector<stations::StationOption>& stations, const std::string& settings,
               const std::string& server = "", const std::string& plc = "") {
    window.reset();
    StartRuntime("de", settings, server, plc);
    for (const stations::StationOption& s : stations) runtime->AddStation(s);
    window = std::make_unique<PanelWindow>(*runtime, stations, settings);
    window->show();
  }
  /// The alarm table's text at `row` (0 the newest) and `column`.
  std::string EventCell(int row, int column, QTableView* table = nullptr) {
    QAbstractItemModel* model = (table ? *table : window->alarmTable()).model();
    return model->data(model->index(row, column)).toString().toStdString();
  }
  int AlarmRows() { return window->alarmTable().model()->rowCount(); }
  /// The panel as a picture in build/screenshots, for a person to look at.
  void SavePicture(const std::string& name) {
    std::filesystem::path shots =
        std::filesystem::path(VARKELON_BIN_DIR).parent_path() / "screenshots";
    std::filesystem::create_directories(shots);
    EXPECT_TRUE(window->GrabAll().save(QString::fromStdString((shots / name).string())));
  }
  std::string Badge(size_t station) {
    return window->surface(station).stateBadge().text().toStdString();
  }

  /// Ticks a station until `done`, at most `limit` ticks (the widgets' own timers
  /// may add a tick of their own on a slow machine).
  bool TickUntil(size_t station, const std::function<bool()>& done, int limit = 20) {
    for (int i = 0; i < limit && !done(); ++i) window->control(station).Timer_Timer();
    return done();
  }
  bool Green(size_t station) {
    return window->surface(station).Indicator().FillColor() == 0x008000;
  }
  bool DarkRed(size_t station) {
    return window->surface(station).Indicator().FillColor() == 0x0000C0;
  }
  std::string Shown(size_t station, const char* label) {
    auto* l = window->surface(station).findChild<QLabel*>(QString::fromUtf8(label));
    return l ? l->text().toStdString() : "<no label>";
  }
  QAction* Action(const char* name) {
    auto* a = window->simulationMenu()->findChild<QAction*>(name);
    EXPECT_NE(a, nullptr) << name;
    return a;
  }
  QAction* StatusAction(const std::string& station, int status) {
    auto* menu = window->simulationMenu()->findChild<QMenu*>(QString::fromStdString(station));
    if (menu == nullptr) return nullptr;
    for (QAction* a : menu->actions()) {
      if (a->data().toInt() == status) return a;
    }
    return nullptr;
  }
  Value ReportedStatus(const std::string& station) {
    auto server = runtime->world().CreateRuntime();
    return server->ErrorStatus(station, 1);
  }
  Value PlcStatus(int16_t number) {
    return runtime->world().PlcValue(StationNames::For("M1", number).status);
  }
  void StartAndConnect() {
    window->InitStations();
    for (size_t i = 0; i < window->size(); ++i) {
      ASSERT_TRUE(TickUntil(i, [&] { return Green(i); })) << i;
    }
  }

  std::unique_ptr<PanelWindow> window;
};

TEST_F(PanelWindowTest, StationsAreStackedAtTheDesignSizeWithASmallGap) {
  // Given two stations, should show "Varkelon" with both surfaces at their design
  // height (at least their design width: the window is as wide as its alarm list
  // needs), one under the other, left-aligned, a few pixels apart and all in view.
  EXPECT_EQ(window->windowTitle(), "Varkelon");
  ASSERT_EQ(window->size(), 2u);
  QRect first(window->surface(0).mapTo(window.get(), QPoint(0, 0)), window->surface(0).size());
  QRect second(window->surface(1).mapTo(window.get(), QPoint(0, 0)), window->surface(1).size());
  for (const QRect& r : {first, second}) {
    EXPECT_EQ(r.height(), window->surface(0).sizeHint().height());
    EXPECT_GE(r.width(), window->surface(0).sizeHint().width());
  }
  EXPECT_EQ(first.left(), second.left());
  int gap = second.top() - first.bottom() - 1;
  EXPECT_GT(gap, 0);
  EXPECT_LE(gap, 12);
  EXPECT_TRUE(window->rect().contains(second)) << "the window should show every station";
  EXPECT_GE(first.top(), window->menuBar()->geometry().bottom());
}

TEST_F(PanelWindowTest, TheOneChooserRedrawsEveryStationAndIsKept) {
  // Given the panel's one language chooser, choosing English through its menu
  // should redraw every station's heading and caption and keep the choice in the
  // settings file, so the next start (a fresh set of texts) begins in English.
  StartAndConnect();
  ASSERT_EQ(Shown(1, "Überschrift"), "M1_StampInspection_2 - Prüfstation 2");
  QMenu* menu = window->languageChooser().menu();
  emit menu->aboutToShow();
  QAction* english = nullptr;
  for (QAction* a : menu->actions()) {
    if (a->data().toString() == "en") english = a;
  }
  ASSERT_NE(english, nullptr);
  english->trigger();
  QCoreApplication::processEvents();  // the choice is queued until the menu closed
  EXPECT_EQ(Shown(0, "Überschrift"), "M1_StampInspection_1 - Inspection station 1");
  EXPECT_EQ(Shown(1, "Überschrift"), "M1_StampInspection_2 - Inspection station 2");
  EXPECT_EQ(Shown(0, "KommBeschriftung"), "Communication:");
  EXPECT_EQ(Shown(1, "FehlerBeschriftung"), "Last error:");
  EXPECT_EQ(window->languageChooser().text(), "EN");
  EXPECT_EQ(LoadLanguageSetting(ini), "en");
  EXPECT_NE(test::ReadFile(ini).find("LogfilePath="), std::string::npos);

  Languages next;
  std::string error;
  ASSERT_TRUE(next.LoadFolder(qttest::ShippedLanguageFolder(), error)) << error;
  EXPECT_EQ(ChooseStartingLanguage(next, ini, [](const char*) { return "de_DE.UTF-8"; }), "en");
  int shown = 0;
  for (QWidget* w : window->findChildren<QWidget*>("VWLanguage")) shown += w->isVisible() ? 1 : 0;
  EXPECT_EQ(shown, 1) << "one chooser for the whole panel";
}

TEST_F(PanelWindowTest, WithTheServerOnMqttOnlyThePlcEntryOfTheSimulationMenuWorks) {
  // Given the server on MQTT and the PLC simulated, the entries that act on the
  // simulated server should be disabled and say why in the panel's language; the PLC's
  // entry should still work.
  test::WriteFile(ini, "[General]\r\nLogfilePath=" + dir.path.string() +
                           "\r\n[Mqtt]\r\nHost=127.0.0.1\r\nPort=1\r\n");
  Rebuild(kStations, ini, "mqtt");
  ASSERT_NE(window->simulationMenu(), nullptr);
  const QString why = QString::fromStdString(runtime->languages().Text("@Varkelon.Sim.ServerReal"));
  EXPECT_NE(why.indexOf("nicht die Simulation"), -1) << why.toStdString();
  QAction* statuses = window->simulationMenu()->findChild<QMenu*>("StationStatus")->menuAction();
  for (QAction* a : {Action("ServerDown"), Action("FailNextServerWrite"), statuses}) {
    EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
    EXPECT_EQ(a->toolTip(), why) << a->text().toStdString();
  }
  QAction* plc = Action("FailNextPlcWrite");
  EXPECT_TRUE(plc->isEnabled());
  plc->trigger();
  EXPECT_EQ(runtime->world().plc_writes.next, 1);
  ASSERT_TRUE(runtime->languages().SetCurrent("en"));
  EXPECT_EQ(Action("ServerDown")->toolTip().toStdString(),
            runtime->languages().Text("@Varkelon.Sim.ServerReal"));
  EXPECT_FALSE(Action("ServerDown")->isEnabled());
}

TEST_F(PanelWindowTest, TheSimulationMenuStaysWithTheEntriesOfRealSidesDisabled) {
  // Given each choice of backends, the menu bar should hold the Simulation menu, where
  // the operator's guide says it is, and exactly the entries of the simulated sides
  // should be enabled; with both sides real, none is, and each says why.
  test::WriteFile(dir.File("tags.csv"), "Ch1.X,1,holding,0,int16,1\n");
  test::WriteFile(ini, "[General]\r\nLogfilePath=" + dir.path.string() +
                           "\r\n[Mqtt]\r\nHost=127.0.0.1\r\nPort=1\r\n"
                           "[Modbus]\r\nPort=1\r\nTagMap=tags.csv\r\n");
  static const struct {
    const char* server;
    const char* plc;
    bool server_entries, plc_entry;
  } cases[] = {
      {"sim", "sim", true, true},
      {"mqtt", "sim", false, true},
      {"sim", "modbus", true, false},
      {"mqtt", "modbus", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " + " + c.plc);
    Rebuild(kStations, ini, c.server, c.plc);
    ASSERT_NE(window->simulationMenu(), nullptr);
    EXPECT_TRUE(window->menuBar()->actions().contains(window->simulationMenu()->menuAction()));
    EXPECT_TRUE(window->simulationMenu()->menuAction()->isEnabled());
    QAction* statuses = window->simulationMenu()->findChild<QMenu*>("StationStatus")->menuAction();
    for (QAction* a : {Action("ServerDown"), Action("FailNextServerWrite"), statuses}) {
      EXPECT_EQ(c.server_entries, a->isEnabled()) << a->text().toStdString();
      if (!c.server_entries) {
        EXPECT_EQ(a->toolTip().toStdString(),
                  runtime->languages().Text("@Varkelon.Sim.ServerReal"));
      }
    }
    EXPECT_EQ(c.plc_entry, Action("FailNextPlcWrite")->isEnabled());
    if (!c.plc_entry) {
      EXPECT_EQ(Action("FailNextPlcWrite")->toolTip().toStdString(),
                runtime->languages().Text("@Varkelon.Sim.PlcReal"));
    }
  }
}

TEST_F(PanelWindowTest, SimulationMenuFlipsTheWorldsFaults) {
  // Given the Simulation menu, each entry should flip its fault of the simulated
  // world: the server down and up, a station's status, the next failing writes.
  sim::SimWorld& world = runtime->world();
  QAction* down = Action("ServerDown");
  ASSERT_NE(down, nullptr);
  down->trigger();
  EXPECT_TRUE(world.server_down);
  EXPECT_TRUE(down->isChecked());
  down->trigger();
  EXPECT_FALSE(world.server_down);

  Action("FailNextPlcWrite")->trigger();
  EXPECT_EQ(world.plc_writes.next, 1);
  Action("FailNextServerWrite")->trigger();
  Action("FailNextServerWrite")->trigger();
  EXPECT_EQ(world.server_writes.next, 2);

  for (int status = SimulationMenu::kLowestStatus; status <= SimulationMenu::kHighestStatus;
       ++status) {
    QAction* a = StatusAction("M1_StampInspection_2", status);
    ASSERT_NE(a, nullptr) << status;
    a->trigger();
    EXPECT_EQ(ReportedStatus("M1_StampInspection_2"), Value::Int16(static_cast<int16_t>(status)));
    EXPECT_TRUE(a->isChecked());
  }
  EXPECT_EQ(ReportedStatus("M1_StampInspection_1"), Value::Int16(1)) << "the other station";
  EXPECT_TRUE(StatusAction("M1_StampInspection_1", SimulationMenu::kInOrder)->isChecked());
}

TEST_F(PanelWindowTest, AStationErrorFromTheMenuShowsAndClears) {
  // Given a connected panel, a station status of 3 from the menu should turn that
  // station dark red with the error on its line, leave the other green, and status 1
  // should bring it back to green after the test wait.
  StartAndConnect();
  StatusAction("M1_StampInspection_1", 3)->trigger();
  ASSERT_TRUE(TickUntil(0, [&] { return DarkRed(0); }));
  EXPECT_NE(Shown(0, "FehlerText").find("Status 3"), std::string::npos) << Shown(0, "FehlerText");
  window->control(1).Timer_Timer();
  EXPECT_TRUE(Green(1));
  StatusAction("M1_StampInspection_1", SimulationMenu::kInOrder)->trigger();
  EXPECT_TRUE(TickUntil(0, [&] { return Green(0); }));
}

TEST_F(PanelWindowTest, AfterAServerOutageResetReconnectsAtOnce) {
  // Given the server taken down from the menu, the stations should fall to a fault;
  // once it is up again, Reset should connect a station within the start's three
  // ticks, well before its test wait would have retried.
  StartAndConnect();
  QAction* down = Action("ServerDown");
  down->trigger();
  ASSERT_TRUE(TickUntil(0, [&] { return DarkRed(0); }));
  ASSERT_GT(window->control(0).InterfaceState.TimerTestConnection, 3);
  down->trigger();
  auto* reset = dynamic_cast<QPushButton*>(&window->surface(0).ResetButton());
  ASSERT_NE(reset, nullptr);
  ASSERT_TRUE(reset->isEnabled());
  reset->click();  // its own first tick
  EXPECT_TRUE(TickUntil(
      0, [&] { return Green(0); }, 2));
}

TEST_F(PanelWindowTest, ClosingTheWindowTerminatesEveryControl) {
  // Given a running panel, closing the window should set Terminate on every control,
  // so the PLC sees status 0 from each; a host's own close handler comes instead.
  StartAndConnect();
  ASSERT_TRUE(TickUntil(1, [&] { return PlcStatus(2) == Value::Int16(3); }));
  window->close();
  for (int16_t n : {1, 2}) {
    EXPECT_EQ(PlcStatus(n), Value::Int16(0)) << n;
    EXPECT_TRUE(window->control(n - 1).InterfaceState.Terminating) << n;
  }

  int closes = 0;
  window->on_close = [&] { ++closes; };
  window->show();
  window->close();
  EXPECT_EQ(closes, 1);
}

using Column = views::AlarmListModel::Column;

TEST_F(PanelWindowTest, TheAlarmListKeepsAStationErrorUntilInOrderAndAReportUnderItsStation) {
  // Given the panel's alarm list, a station error should give an alarm with the
  // station, code, cause in words and state that clears once the station is in order
  // again and waits for its acknowledgement; a run-time error of another station an
  // alarm naming that station, on top; in a dock that cannot be closed; the export
  // holds a line per raise and clear.
  StartAndConnect();
  StatusAction("M1_StampInspection_1", 3)->trigger();
  ASSERT_TRUE(TickUntil(0, [&] { return DarkRed(0); }));
  ASSERT_EQ(AlarmRows(), 1);
  EXPECT_EQ(EventCell(0, Column::kStation), "M1:1");
  EXPECT_EQ(EventCell(0, Column::kNumber), "53");
  EXPECT_EQ(EventCell(0, Column::kCause), "Stationsfehler 53");
  EXPECT_NE(EventCell(0, Column::kDescription).find("Stationsfehler: Server meldet Status 3"),
            std::string::npos)
      << EventCell(0, Column::kDescription);
  EXPECT_EQ(EventCell(0, Column::kSource), "Statuscode");
  EXPECT_EQ(EventCell(0, Column::kState),
            std::string(views::AlarmListModel::kMark) + "aktiv, nicht quittiert");
  EXPECT_EQ(EventCell(0, Column::kEnd), "");

  ASSERT_TRUE(TickUntil(1, [&] { return window->control(1).CurrentValues.StatusCode == 3; }));
  runtime->world().plc_reads.FailNext(1);
  window->control(1).Timer_Timer();  // its first PLC read fails: a report
  ASSERT_EQ(AlarmRows(), 2);
  EXPECT_EQ(EventCell(0, Column::kStation), "M1:2") << "the newest on top";
  EXPECT_EQ(EventCell(0, Column::kNumber), "1006");
  EXPECT_EQ(EventCell(0, Column::kSource), "Simulation");
  EXPECT_EQ(EventCell(0, Column::kCause), "PLC read failed");
  QAbstractItemModel* model = window->alarmTable().model();
  EXPECT_NE(model->data(model->index(0, Column::kCause), Qt::ToolTipRole)
                .toString()
                .indexOf("Varkelon.Timer_Timer."),
            -1)
      << "where it happened, in the cause's tooltip";
  EXPECT_NE(window->statusBar()->currentMessage().toStdString().find("M1:2: PLC read failed"),
            std::string::npos)
      << window->statusBar()->currentMessage().toStdString();

  StatusAction("M1_StampInspection_1", SimulationMenu::kInOrder)->trigger();
  ASSERT_TRUE(TickUntil(0, [&] { return Green(0); }));
  ASSERT_TRUE(TickUntil(
      0, [&] { return EventCell(1, Column::kEnd) != ""; }, 3));
  EXPECT_EQ(EventCell(1, Column::kEnd).size(), std::string("2026-12-18 21:22:05").size());
  EXPECT_EQ(EventCell(1, Column::kState), "gegangen, nicht quittiert");
  EXPECT_FALSE(window->findChild<QDockWidget*>("EventDock")->features() &
               QDockWidget::DockWidgetClosable);

  const std::string csv = dir.File("alarms.csv");
  ASSERT_TRUE(window->ExportEvents(csv));
  std::vector<std::string> lines = test::ReadLines(csv);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "Time,Station,Number,Description,Source,Context,End,Event,Alarm,Cause,Count,First,By");
  EXPECT_EQ(lines[1].substr(20, 8), "M1:1,53,") << lines[1];
  EXPECT_NE(lines[1].find(",raised,"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(",M1:2,1006,"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(",cleared,"), std::string::npos) << lines[3];
}

TEST_F(PanelWindowTest, AConnectionAlarmShowsUnderEveryStationAndFirstInTheHeader) {
  // Given the PLC not reachable, each station should show the line "PLC not reachable
  // since ..." right under its surface, on its own colour, the header should say it
  // first on the fault's colour and the status line show the alarm; once the PLC
  // answers, all of it should go.
  StartAndConnect();
  ASSERT_TRUE(TickUntil(1, [&] { return window->control(1).CurrentValues.StatusCode == 3; }));
  TickUntil(0, [&] { return window->control(0).CurrentValues.StatusCode == 3; });
  PlcFails();
  QCoreApplication::processEvents();  // the layouts make room for the lines
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(window->NoticeText(i).rfind("\xE2\x9A\xA0 SPS nicht erreichbar seit ", 0), 0u)
        << window->NoticeText(i);
    auto* notice = window->surface(i).parentWidget()->findChild<QLabel*>("ConnectionNotice");
    ASSERT_NE(notice, nullptr);
    EXPECT_GE(notice->geometry().top(), window->surface(i).geometry().bottom())
        << "under the surface";
  }
  EXPECT_EQ(window->HeaderText().rfind("SPS nicht erreichbar seit ", 0), 0u)
      << window->HeaderText();
  EXPECT_NE(window->HeaderText().find("in Ordnung: 2"), std::string::npos);
  auto* header = window->findChild<QLabel*>("StateHeader");
  EXPECT_EQ(header->palette().color(QPalette::Window), QColor(192, 0, 0));
  EXPECT_NE(window->statusBar()->currentMessage().indexOf("SPS nicht erreichbar: 127.0.0.1:1502"),
            -1)
      << window->statusBar()->currentMessage().toStdString();

  // The picture: the notice's colour under the first station's surface.
  window->languageChooser().Choose("en");
  QImage picture = window->GrabAll().toImage();
  auto* notice = window->surface(0).parentWidget()->findChild<QLabel*>("ConnectionNotice");
  const QPoint inside =
      notice->mapTo(window.get(), QPoint(notice->width() - 4, notice->height() / 2)) *
      picture.devicePixelRatio();
  EXPECT_EQ(picture.pixelColor(inside), QColor(0xff, 0xf4, 0xc0));
  EXPECT_EQ(window->NoticeText(0).find("PLC not reachable since "), 4u) << window->NoticeText(0);
  SavePicture("panel_plc_not_reachable.png");
  window->SetCompact(true);
  EXPECT_EQ(
      window->stationTable().item(1, 2)->text().toStdString().rfind("PLC not reachable since ", 0),
      0u)
      << "the compact view's row says it first";
  window->SetCompact(false);

  runtime->keeper().PlcCall(nullptr);
  EXPECT_EQ(window->NoticeText(0), "");
  EXPECT_EQ(window->HeaderText(), "in order: 2");
  EXPECT_TRUE(window->statusBar()->currentMessage().isEmpty());
}

TEST_F(PanelWindowTest, AnUnacknowledgedAlarmIsBoldWithAMarkUntilAcknowledged) {
  // Given two alarms, the unacknowledged one should be drawn in bold with the mark
  // (more ink in its row than once acknowledged); the button acknowledges the selected
  // one only, Ctrl+Shift+A all, in the name of this user and host; an acknowledged
  // alarm that has cleared moves to the history.
  runtime->keeper().Reported(1006, "PLC read failed: A", "Simulation", "Varkelon.Timer_Timer",
                             "M1:1");
  runtime->keeper().Reported(13, "Type mismatch", "Varkelon", "Varkelon.Timer_Timer", "M1:2");
  ASSERT_EQ(AlarmRows(), 2);
  QTableView& table = window->alarmTable();
  auto ink = [&](int row) {
    QCoreApplication::processEvents();
    QImage image = table.viewport()->grab().toImage();
    const QRect rect(table.columnViewportPosition(Column::kState), table.rowViewportPosition(row),
                     table.columnWidth(Column::kState), table.rowHeight(row));
    int dark = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
      for (int x = rect.left(); x <= rect.right(); ++x) {
        dark += qGray(image.pixel(QPoint(x, y) * image.devicePixelRatio())) < 100 ? 1 : 0;
      }
    }
    return dark;
  };
  const int bold = ink(1);
  EXPECT_EQ(EventCell(1, Column::kState).rfind(views::AlarmListModel::kMark, 0), 0u);

  table.selectRow(1);
  window->findChild<QPushButton*>("AcknowledgeButton")->click();
  EXPECT_EQ(EventCell(1, Column::kState), "aktiv, quittiert");
  EXPECT_LT(ink(1), bold * 9 / 10) << "plain once acknowledged";
  EXPECT_EQ(EventCell(0, Column::kState).rfind(views::AlarmListModel::kMark, 0), 0u)
      << "the other one is still to be acknowledged";
  EXPECT_NE(EventCell(1, Column::kAcknowledged).find(" von " + runtime::LocalOperator()),
            std::string::npos)
      << EventCell(1, Column::kAcknowledged);
  SavePicture("panel_unacknowledged_alarm.png");

  window->activateWindow();
  QApplication::setActiveWindow(window.get());
  QTest::keyClick(window.get(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_EQ(EventCell(0, Column::kState), "aktiv, quittiert") << "Ctrl+Shift+A";
  EXPECT_EQ(window->findChild<QAction*>("AcknowledgeAll")->shortcut(),
            QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A));

  runtime->alarms().ClearQuiet(Now() + 61 / 86400.0);  // both went quiet
  EXPECT_EQ(AlarmRows(), 0);
  ASSERT_EQ(window->historyTable().model()->rowCount(), 2);
  EXPECT_EQ(EventCell(0, Column::kState, &window->historyTable()), "gegangen, quittiert");
  EXPECT_EQ(window->alarmTabs().tabText(1), "Verlauf");
}

TEST_F(PanelWindowTest, AFloodIsSaidInTheHeaderAndItsAlarmsGroupedByCause) {
  // Given twelve stations' alarms of one cause raised at once, the header should say
  // "alarm flood" first and the active list show them as one row with their count and
  // stations; acknowledging that row acknowledges them all.
  StartAndConnect();
  for (int n = 1; n <= 12; ++n) {
    runtime->alarms().Raise(test::StationAlarm("M9:" + std::to_string(n), 5));
  }
  EXPECT_NE(window->HeaderText().find("Alarmflut: 12 Alarme in 1 Minute"), std::string::npos)
      << window->HeaderText();
  ASSERT_EQ(AlarmRows(), 1);
  EXPECT_EQ(EventCell(0, Column::kDescription), "12 Alarme dieser Ursache");
  EXPECT_EQ(EventCell(0, Column::kStation).rfind("M9:12, M9:11, ", 0), 0u);
  window->alarmTable().selectRow(0);
  EXPECT_EQ(window->AcknowledgeSelected(), 12u);
}

TEST_F(PanelWindowTest, TheAlarmPaneGrowsWithTheWindow) {
  // Given the window made taller, the stations should keep their size and the alarm
  // list take the room.
  QCoreApplication::processEvents();
  const int before = window->alarmTable().height();
  const QSize station = window->surface(0).size();
  window->resize(window->width(), window->height() + 300);
  QCoreApplication::processEvents();
  EXPECT_GE(window->alarmTable().height(), before + 250);
  EXPECT_EQ(window->surface(0).size(), station);
}

TEST_F(PanelWindowTest, BadgesAndTheHeaderSayTheStateInWords) {
  // Given two stations in order and then one with a station error, each badge beside
  // its indicator should give the state word and code, and the header should count
  // the stations per state and name the one not in order, on the fault's colour.
  StartAndConnect();
  ASSERT_TRUE(TickUntil(1, [&] { return window->control(1).CurrentValues.StatusCode == 3; }));
  TickUntil(0, [&] { return window->control(0).CurrentValues.StatusCode == 3; });
  EXPECT_EQ(Badge(0), "in Ordnung (3)");
  EXPECT_EQ(window->HeaderText(), "in Ordnung: 2");
  const QRect badge = window->surface(0).stateBadge().geometry();
  const QRect indicator = window->surface(0).findChild<QWidget*>("ShapeKomm")->geometry();
  EXPECT_TRUE(window->surface(0).stateBadge().isVisible());
  EXPECT_EQ(badge.left(), indicator.left()) << "right above the indicator";
  EXPECT_LT(badge.bottom(), indicator.top());
  EXPECT_GE(badge.bottom(), indicator.top() - indicator.height() / 2);

  StatusAction("M1_StampInspection_2", 3)->trigger();
  ASSERT_TRUE(TickUntil(1, [&] { return DarkRed(1); }));
  EXPECT_EQ(Badge(1), "Stationsfehler 53");
  EXPECT_EQ(window->HeaderText(), "Stationsfehler 53: 1 (M1:2)  \xC2\xB7  in Ordnung: 1");
  auto* header = window->findChild<QLabel*>("StateHeader");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->palette().color(QPalette::Window), QColor(192, 0, 0));
  window->languageChooser().Choose("en");
  EXPECT_EQ(Badge(0), "in order (3)");
  EXPECT_EQ(window->HeaderText(), "station error 53: 1 (M1:2)  \xC2\xB7  in order: 1");
  SavePicture("panel_station_error.png");
}

TEST_F(PanelWindowTest, FiftyStationsOpenInTheCompactViewOneRowEach) {
  // Given 50 stations, more than the screen holds, the panel should open in the
  // compact view: one row per station with its state word; a double-click should
  // show that station in full.
  std::vector<stations::StationOption> many;
  for (int16_t n = 1; n <= 50; ++n) many.push_back({"M1", n, 0});
  Rebuild(many, ini);
  EXPECT_TRUE(window->compact());
  QTableWidget& table = window->stationTable();
  ASSERT_EQ(table.rowCount(), 50);
  window->InitStations();
  EXPECT_EQ(table.item(49, 0)->text().toStdString(), "startet (0)");
  EXPECT_EQ(table.item(49, 1)->text().toStdString(), "M1:50");
  EXPECT_EQ(window->HeaderText().rfind("startet: 50 (M1:1, M1:2,", 0), 0u) << window->HeaderText();
  EXPECT_LE(table.rowHeight(0), window->surface(0).height() / 2) << "a row, not a surface";
  SavePicture("panel_compact.png");
  emit table.cellDoubleClicked(40, 1);
  EXPECT_FALSE(window->compact());
}

TEST_F(PanelWindowTest, AnEditorThatCannotStartIsShownAndListed) {
  // Given an editor that does not exist, "Log file" should say so in a message box
  // naming the editor and the setting, and add a row for the station.
  test::WriteFile(ini, test::ReadFile(ini) + "Editor=/nonexistent/editor-of-varkelon --new\r\n");
  test::FakeMessageBox box;
  MessageBox* previous = Env().message_box;
  Env().message_box = &box;
  StartAndConnect();
  auto* log_file = dynamic_cast<QPushButton*>(&window->surface(1).LogFileButton());
  ASSERT_NE(log_file, nullptr);
  log_file->click();
  QCoreApplication::processEvents();
  Env().message_box = previous;
  ASSERT_EQ(box.shown.size(), 1u);
  EXPECT_NE(box.shown[0].find("/nonexistent/editor-of-varkelon --new"), std::string::npos)
      << box.shown[0];
  EXPECT_NE(box.shown[0].find("Editor"), std::string::npos) << box.shown[0];
  EXPECT_NE(box.shown[0].find("Varkelon-M1_2.log"), std::string::npos) << box.shown[0];
  ASSERT_GE(AlarmRows(), 1);
  EXPECT_EQ(EventCell(0, Column::kStation), "M1:2");
  EXPECT_EQ(EventCell(0, Column::kDescription), box.shown[0]);
}

TEST_F(PanelWindowTest, ChoicesThatCannotBeStoredGiveAnAlarm) {
  // Given a settings file whose folder has gone, a click on the level button and a
  // choice of language should each raise an alarm saying what could not be stored
  // where.
  std::filesystem::create_directory(dir.File("conf"));
  const std::string settings = dir.File("conf/panel.ini");
  test::WriteFile(settings, "[General]\r\nLogfilePath=" + dir.path.string() + "\r\n");
  Rebuild(kStations, settings);
  window->InitStations();
  std::filesystem::rename(dir.File("conf"), dir.File("gone"));
  dynamic_cast<QPushButton*>(&window->surface(0).LevelButton())->click();
  ASSERT_EQ(AlarmRows(), 1);
  EXPECT_EQ(EventCell(0, Column::kStation), "M1:1");
  EXPECT_NE(EventCell(0, Column::kDescription).find(settings), std::string::npos);
  EXPECT_EQ(runtime->alarms().Current().front()->context, "LogfileLevel");
  window->languageChooser().Choose("en");
  ASSERT_EQ(AlarmRows(), 2);
  EXPECT_EQ(runtime->alarms().Current().front()->context, "Language");
  EXPECT_NE(EventCell(0, Column::kDescription).find("en"), std::string::npos);
}

TEST_F(PanelWindowTest, MenusAndTheAlarmListSpeakTheChosenLanguage) {
  // Given the panel in German and then in English, its menus, the Simulation menu,
  // the alarm list and its buttons and the language label should follow.
  auto menu_titles = [&] {
    std::vector<std::string> titles;
    for (QAction* a : window->menuBar()->actions()) titles.push_back(a->text().toStdString());
    return titles;
  };
  QAbstractItemModel* events = window->alarmTable().model();
  auto button = [&](const char* name) {
    return window->findChild<QPushButton*>(name)->text().toStdString();
  };
  EXPECT_EQ(button("AcknowledgeAllButton"), "Alle q&uittieren");
  EXPECT_EQ(menu_titles(), (std::vector<std::string>{"&Panel", "&Ansicht", "&Simulation"}));
  EXPECT_EQ(window->simulationMenu()->findChild<QAction*>("ServerDown")->text(), "Server &aus");
  EXPECT_EQ(events->headerData(0, Qt::Horizontal).toString(), "Zeit");
  window->languageChooser().Choose("en");
  EXPECT_EQ(menu_titles(), (std::vector<std::string>{"&Panel", "&View", "&Simulation"}));
  EXPECT_EQ(window->simulationMenu()->findChild<QAction*>("ServerDown")->text(), "Server &down");
  EXPECT_EQ(events->headerData(0, Qt::Horizontal).toString(), "Time");
  EXPECT_EQ(button("AcknowledgeButton"), "&Acknowledge");
  EXPECT_EQ(window->alarmTabs().tabText(0), "Active alarms");
  EXPECT_EQ(window->findChild<QAction*>("CompactView")->text().toStdString(),
            "&Compact view: one row per station");
}

}  // namespace
}  // namespace vk::panel

namespace vk::panel {
namespace {

TEST_F(PanelWindowTest, ReportsGoToStandardErrorAndTheirAlarmToTheStatusLine) {
  // Given the panel on the runtime's error sink, a report should be one line on
  // standard error with its number, description, source and where it happened (none
  // of the report text's markup), a repeat within the minute counted, not printed; its
  // alarm should reach the status line, which shows the newest active alarm with its
  // count and is cleared once none is active.
  EXPECT_TRUE(window->statusBar()->currentMessage().isEmpty());
  ::testing::internal::CaptureStderr();
  ErrMessage(1007, "PLC write failed: X", "Simulation", "Varkelon.Timer_Timer");
  ErrMessage(1007, "PLC write failed: Y", "Simulation", "Varkelon.Timer_Timer");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error 1007 (PLC write failed: X) from Simulation [first] in "
                     "Varkelon.Timer_Timer\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("###"), std::string::npos) << err;
  EXPECT_EQ(err.find("PLC write failed: Y"), std::string::npos)
      << "a repeat within the minute is counted, not printed: " << err;
  const std::string line = window->statusBar()->currentMessage().toStdString();
  EXPECT_EQ(line.rfind("Alarm seit ", 0), 0u) << line;
  EXPECT_NE(line.find(": PLC write failed (2\xC3\x97)"), std::string::npos) << line;
  PlcFails();
  EXPECT_NE(window->statusBar()->currentMessage().indexOf("SPS nicht erreichbar"), -1)
      << "the newest";
  runtime->keeper().PlcCall(nullptr);
  EXPECT_NE(window->statusBar()->currentMessage().indexOf("PLC write failed"), -1)
      << "the newest still active";
  runtime->alarms().ClearQuiet(Now() + 61 / 86400.0);
  EXPECT_TRUE(window->statusBar()->currentMessage().isEmpty());
}

TEST(StartFailureTest, TheDialogEndsAtSigtermWithoutAnOperator) {
  // Given the stop signals installed (as the panel has them when its start fails after
  // the command line), the start-failure dialog should close at SIGTERM by itself, so
  // that stopping the program never waits for someone to press OK; a guard closes it
  // after 10 s where it does not.
  qttest::TestApp();
  ASSERT_TRUE(program::InstallStopSignals());
  QTimer::singleShot(200, [] { std::raise(SIGTERM); });
  bool guard_closed = false;
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [&] {
    if (QWidget* box = QApplication::activeModalWidget()) {
      guard_closed = true;
      box->close();
    }
  });
  guard.start(10000);
  const auto start = std::chrono::steady_clock::now();
  ShowStartFailure("varkelon-panel: [Mqtt] Port: not a number");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(guard_closed) << "the dialog waited for a person";
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(PanelWindowTest, GrabAllShowsEveryStation) {
  // Given a window smaller than its stations, the picture should still hold them all.
  window->resize(window->width(), 60);
  QPixmap picture = window->GrabAll();
  int needed = 2 * window->surface(0).sizeHint().height();
  EXPECT_GE(picture.height() / picture.devicePixelRatio(), needed);
}

TEST(PanelStartTest, AStartThatFailsIsShownInADialogToo) {
  // Given bad input to the panel's start, the message should reach the caller's
  // dialog as the line printed, and the dialog should show it with only OK.
  qttest::TestApp();
  std::vector<std::string> lines;
  program::HostOptions options;
  auto code =
      runtime::PrepareHost("varkelon-panel", program::HostKind::Panel, {"--station", "M1"}, options,
                           [&](const std::string& line) { lines.push_back(line); });
  ASSERT_EQ(code, std::optional<int>(2));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("varkelon-panel: malformed station 'M1'", 0), 0u) << lines[0];

  QString shown;
  auto* poll = new QTimer(qApp);
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, &shown] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (!box || !box->isVisible() || box->objectName() != "StartFailure") continue;
      shown = box->text();
      box->button(QMessageBox::Ok)->click();
      poll->deleteLater();
      poll->stop();
      return;
    }
  });
  poll->start();
  ShowStartFailure(lines[0]);
  EXPECT_EQ(shown.toStdString(), lines[0]);
}

}  // namespace
}  // namespace vk::panel
