// A real Stamp on its Qt surface, on the recording fakes of the server and the PLC:
// what the operator sees follows the control's state and the panel's language.

#include <QLabel>
#include <QPushButton>
#include <functional>
#include <memory>
#include <string>

#include "control/stamp.h"
#include "platform/language/languages.h"
#include "platform/qt/widgets/stamp_widget.h"
#include "platform/sim/sim_process.h"
#include "qt_test_app.h"
#include "test.h"

namespace vk {
namespace {

using qttest::Describe;
using qttest::PixelAt;
using qttest::Render;

class StampOnWidgetTest : public test::CoreTest {
 protected:
  static void SetUpTestSuite() { qttest::TestApp(); }

  void SetUp() override {
    CoreTest::SetUp();
    std::string error;
    ASSERT_TRUE(languages.LoadFolder(qttest::ShippedLanguageFolder(), error)) << error;
    ASSERT_TRUE(languages.SetCurrent("de"));
    // The station's variables as the simulation creates them, so the data step passes.
    const StationNames v = StationNames::For("M1", 1);
    server.vars[v.data_to_plc] = server.vars[v.data_from_plc] = Value::Int16Zeros(sim::kDataLength);
    server.vars[v.hand_to_plc] = server.vars[v.hand_from_plc] = Value::Int16Zeros(sim::kHandLength);
    test::FakePlc& p = Plc();
    p.vars[v.data_zs] = p.vars[v.data_vs] = Value::Int16Zeros(sim::kDataLength);
    p.vars[v.hand_zs] = p.vars[v.hand_vs] = Value::Int16Zeros(sim::kHandLength);
    for (const std::string* counter :
         {&v.data_zsauf, &v.hand_zsauf, &v.data_vsauf, &v.hand_vsauf, &v.status}) {
      p.vars[*counter] = Value::Int16(0);
    }
    widget = std::make_unique<StampWidget>(languages);
    widget->show();
    stamp = std::make_unique<Stamp>(*widget);
  }

  void TearDown() override {
    stamp.reset();  // the surface outlives the control
    widget.reset();
    CoreTest::TearDown();
  }

  void Init() {
    int16_t number = 1, machine = 0;
    std::string designation = "M1";
    stamp->Init(number, machine, designation);
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) stamp->Timer_Timer();
  }
  std::string Shown(const char* name) {
    auto* label = widget->findChild<QLabel*>(QString::fromUtf8(name));
    return label ? label->text().toStdString() : "<no label " + std::string(name) + ">";
  }
  std::string IndicatorDrawn() {
    QWidget* shape = widget->findChild<QWidget*>("ShapeKomm");
    if (shape == nullptr) return "<no indicator>";
    return Describe(PixelAt(Render(*widget), shape->geometry().center()));
  }
  void ClickReset() {
    auto* button = dynamic_cast<QPushButton*>(&widget->ResetButton());
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled());
    button->click();
  }

  Languages languages;  // outlives the widget
  std::unique_ptr<StampWidget> widget;
  std::unique_ptr<Stamp> stamp;
};

TEST_F(StampOnWidgetTest, IndicatorShowsTheStateAfterEachTick) {
  // Given a station that starts, connects, runs, meets a station error, recovers and
  // is reset against a refusing server, should draw black, green, dark red and yellow
  // in turn, as the state asks.
  const QColor black(0, 0, 0), green(0, 128, 0), dark_red(192, 0, 0), yellow(255, 255, 0);
  const struct {
    const char* what;
    std::function<void()> change;
    int ticks;
    QColor colour;
  } steps[] = {
      {"starting", [&] { Init(); }, 0, black},
      {"connected", nullptr, 2, green},
      {"data step in order", nullptr, 1, green},
      {"station error 3", [&] { server.status = Value::Int16(3); }, 1, dark_red},
      {"in order again after the test wait",
       [&] {
         server.status = Value::Int16(1);
         Ticks(stamp->InterfaceState.TimerTestConnection);
       },
       1, green},
      {"reset against a refusing server",
       [&] {
         server.fail_connect = true;
         ClickReset();
       },
       0, black},
      {"connection refused", nullptr, 2, dark_red},
      {"waiting for the next attempt", nullptr, 1, yellow},
  };
  for (const auto& s : steps) {
    if (s.change) s.change();
    Ticks(s.ticks);
    EXPECT_EQ(IndicatorDrawn(), Describe(s.colour)) << s.what << ": " << Shown("FehlerText");
    EXPECT_EQ(widget->Indicator().FillColor(),
              s.colour.red() | s.colour.green() << 8 | s.colour.blue() << 16)
        << s.what;
  }
}

TEST_F(StampOnWidgetTest, ALanguageChangeRedrawsHeadingLinesAndCaptions) {
  // Given a station showing a station error in German, choosing English should
  // redraw the heading and the captions at once and both lines at the next tick,
  // the error line too although no tick sets it again.
  server.status = Value::Int16(3);
  Init();
  Ticks(3);  // start, connect, then the data step meets the error and waits
  ASSERT_EQ(Shown("Überschrift"), "M1_StampInspection_1 - Prüfstation 1");
  ASSERT_NE(Shown("FehlerText").find("Stationsfehler: Server meldet Status 3"), std::string::npos)
      << Shown("FehlerText");
  ASSERT_NE(Shown("KommText").find("Nächster Versuch des Datenaustauschs"), std::string::npos)
      << Shown("KommText");
  ASSERT_EQ(Shown("KommBeschriftung"), "Kommunikation:");

  widget->languageChooser().Choose("en");
  EXPECT_EQ(Shown("Überschrift"), "M1_StampInspection_1 - Inspection station 1");
  EXPECT_EQ(Shown("KommBeschriftung"), "Communication:");
  EXPECT_EQ(Shown("FehlerBeschriftung"), "Last error:");
  Ticks(1);
  EXPECT_NE(Shown("FehlerText").find("Station error: server reports status 3"), std::string::npos)
      << Shown("FehlerText");
  EXPECT_NE(Shown("KommText").find("Waiting to retry the data exchange"), std::string::npos)
      << Shown("KommText");
  EXPECT_EQ(widget->ErrorText().Text(), Shown("FehlerText"));
}

}  // namespace
}  // namespace vk
