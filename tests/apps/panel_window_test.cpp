// The operator panel's window in the test process, on the simulation: its layout,
// its one language chooser, the Simulation menu and the end of a run.

#include "panel_window.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/exchange_runtime.h"
#include "control/stamp.h"
#include "platform/environment.h"
#include "platform/language/language_setting.h"
#include "platform/sim/sim_process.h"
#include "qt/qt_test_app.h"
#include "simulation_menu.h"
#include "test.h"

namespace vk::panel {
namespace {

const std::vector<host::StationOption> kStations = {{"M1", 1, 0}, {"M1", 2, 0}};

class PanelWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qttest::TestApp(); }

  void SetUp() override {
    module.folder = dir.path.string();
    previous_module_ = Env().module;
    Env().module = &module;
    test::WriteFile(ini, "[General]\r\nLogfilePath=" + dir.path.string() + "\r\n");
    runtime = std::make_unique<host::ExchangeRuntime>(ini);
    std::string error;
    ASSERT_TRUE(runtime->languages().LoadFolder(qttest::ShippedLanguageFolder(), error)) << error;
    ASSERT_TRUE(runtime->languages().SetCurrent("de"));
    for (const host::StationOption& s : kStations) runtime->AddStation(s);
    window = std::make_unique<PanelWindow>(runtime->languages(), kStations, ini, &runtime->world());
    window->show();
  }
  void TearDown() override {
    window.reset();
    runtime.reset();
    Env().module = previous_module_;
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
    return runtime->world().PlcValue(sim::StationVariables::For("M1", number).status);
  }
  void StartAndConnect() {
    window->InitStations();
    for (size_t i = 0; i < window->size(); ++i) {
      ASSERT_TRUE(TickUntil(i, [&] { return Green(i); })) << i;
    }
  }

  test::TempDir dir;
  test::FakeModule module;
  std::string ini = dir.File("panel.ini");
  std::unique_ptr<host::ExchangeRuntime> runtime;
  std::unique_ptr<PanelWindow> window;

 private:
  ModuleInfo* previous_module_ = nullptr;
};

TEST_F(PanelWindowTest, StationsAreStackedAtTheDesignSizeWithASmallGap) {
  // Given two stations, should show "Varkelon" with both surfaces at their design
  // size, one under the other, left-aligned, a few pixels apart and all in view.
  EXPECT_EQ(window->windowTitle(), "Varkelon");
  ASSERT_EQ(window->size(), 2u);
  QRect first(window->surface(0).mapTo(window.get(), QPoint(0, 0)), window->surface(0).size());
  QRect second(window->surface(1).mapTo(window.get(), QPoint(0, 0)), window->surface(1).size());
  EXPECT_EQ(first.size(), window->surface(0).sizeHint());
  EXPECT_EQ(second.size(), window->surface(1).sizeHint());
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

TEST_F(PanelWindowTest, WithARealServerOnlyThePlcEntryOfTheSimulationMenuStays) {
  // Given the server on MQTT, the entries that act on the simulated server should be
  // disabled and say why; the PLC's entry should still work.
  window->simulationMenu()->SetServerSimulated(false);
  QAction* statuses = window->simulationMenu()->findChild<QMenu*>("StationStatus")->menuAction();
  for (QAction* a : {Action("ServerDown"), Action("FailNextServerWrite"), statuses}) {
    EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
    EXPECT_NE(a->toolTip().indexOf("not the simulation"), -1) << a->text().toStdString();
  }
  QAction* plc = Action("FailNextPlcWrite");
  EXPECT_TRUE(plc->isEnabled());
  plc->trigger();
  EXPECT_EQ(runtime->world().plc_writes.next, 1);
  window->simulationMenu()->SetServerSimulated(true);
  EXPECT_TRUE(Action("ServerDown")->isEnabled());
  EXPECT_EQ(Action("ServerDown")->toolTip().indexOf("not the simulation"), -1);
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

}  // namespace
}  // namespace vk::panel

namespace vk::panel {
namespace {

TEST_F(PanelWindowTest, RunTimeErrorsReachTheStatusLine) {
  // Given the panel's error sink, a report should show its number, description,
  // source and where it happened on the window's status line.
  StatusLineErrorSink sink(window.get());
  sink.ErrMessage(1007, "PLC write failed", "Simulation",
                  "###U:Razo Zovuriviz - Varkelon 1### ###B:true### ###F:33023###"
                  "Varkelon.Orvi_ObjDataAccess_Notify.DatenOrvitoPLC ",
                  true);
  EXPECT_EQ(
      "Run-time error 1007 (PLC write failed) from Simulation in "
      "Varkelon.Orvi_ObjDataAccess_Notify.DatenOrvitoPLC ",
      window->statusBar()->currentMessage().toStdString());
  window.reset();
  sink.ErrMessage(5, "x", "y", "z", false);  // the window is gone: only stderr
}

TEST_F(PanelWindowTest, GrabAllShowsEveryStation) {
  // Given a window smaller than its stations, the picture should still hold them all.
  window->resize(window->width(), 60);
  QPixmap picture = window->GrabAll();
  int needed = 2 * window->surface(0).sizeHint().height();
  EXPECT_GE(picture.height() / picture.devicePixelRatio(), needed);
}

}  // namespace
}  // namespace vk::panel
