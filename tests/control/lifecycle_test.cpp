#include <gtest/gtest.h>

#include "stamp_fixture.h"

namespace vk::test {
namespace {

class LifecycleTest : public StampTest {
 protected:
  const InterfaceStateRecord& r() { return stamp->InterfaceState; }
  /// Init and three ticks' worth: connected and in step 30.
  void Connect() {
    WriteSettings();
    InitStation();
    Tick(2);
    ASSERT_TRUE(r().Connected);
  }
  std::vector<std::string> CallsSince(size_t from) {
    return std::vector<std::string>(server.calls.begin() + static_cast<long>(from),
                                    server.calls.end());
  }
};

// Given a connected control, Terminate should write 0 and release in order.
TEST_F(LifecycleTest, TerminateWritesZeroAndReleases) {
  Connect();
  size_t from = server.calls.size();
  bool t = true;
  stamp->Terminate(t);
  EXPECT_TRUE(r().Terminating);
  EXPECT_FALSE(surface.timer.enabled);
  EXPECT_FALSE(r().Connected);
  EXPECT_EQ(0, StatusWrites().back());
  EXPECT_EQ((std::vector<std::string>{"Unsubscribe M1_StampInspection_3\\Data_ToPlc",
                                      "Unsubscribe M1_StampInspection_3\\Handshake_ToPlc",
                                      "~Instance", "~Access", "~Runtime"}),
            CallsSince(from));
  EXPECT_EQ(0, server.live_objects);
  EXPECT_TRUE(reports.empty());
}

// Given Terminate twice, should write status 0 twice and release nothing the second time.
TEST_F(LifecycleTest, TerminateTwice) {
  Connect();
  bool t = true;
  stamp->Terminate(t);
  size_t writes = StatusWrites().size();
  size_t from = server.calls.size();
  stamp->Terminate(t);
  EXPECT_EQ(writes + 1, StatusWrites().size());
  EXPECT_TRUE(CallsSince(from).empty());
  const std::string status = r().StatusVariable;
  stamp.reset();  // the destruction runs the shutdown a third time
  ASSERT_FALSE(Plc().writes.empty());
  EXPECT_EQ(status, Plc().writes.back().first);
  EXPECT_EQ(Value::Int16(0), Plc().writes.back().second);
}

// Given a status write that fails, Terminate should report it and stop the shutdown.
TEST_F(LifecycleTest, FailingStatusWriteEndsTheShutdown) {
  Connect();
  Plc().fail_write.insert(r().StatusVariable);
  bool t = true;
  stamp->Terminate(t);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(1001, reports[0].number);
  EXPECT_EQ("PLC write failed", reports[0].description);
  EXPECT_EQ("Fake", reports[0].source);
  EXPECT_NE(std::string::npos, reports[0].text.find("###Varkelon.Terminate"));
  EXPECT_TRUE(r().Terminating);
  EXPECT_TRUE(r().Connected);  // steps after the write did not run
  EXPECT_EQ(3, server.live_objects);
}

// Given a control that never got Init, the destruction should contain the failing write.
TEST_F(LifecycleTest, DestructionContainsItsErrors) {
  Env().plc_factory = nullptr;
  stamp.reset();
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(429, reports[0].number);
  EXPECT_EQ("###U:### ###B:false### ###F:0###Varkelon.UserControl_Terminate", reports[0].text);
}

// Given Terminate before Init, should write 0 to an empty name and stay off.
TEST_F(LifecycleTest, TerminateBeforeInit) {
  bool t = true;
  stamp->Terminate(t);
  EXPECT_TRUE(r().Terminating);
  EXPECT_FALSE(surface.timer.enabled);
  ASSERT_EQ(1u, Plc().writes.size());
  EXPECT_EQ("", Plc().writes[0].first);
  EXPECT_EQ(Value::Int16(0), Plc().writes[0].second);
}

// Given a language change after Init, should redraw heading and lines without logging.
TEST_F(LifecycleTest, LanguageChangeRedrawsHeadingAndLines) {
  WriteSettings("LogfileLevel=3\n");
  server.fail_connect = true;
  surface.language.texts = {{"@Varkelon.M1.Part3.0", "Pruefstation 3"},
                            {"@RazoZovuriviz.Status.4", "Keine Verbindung"},
                            {"@RazoZovuriviz.System.12", "Verbinde"}};
  InitStation();
  Tick(3);
  ASSERT_EQ(4, r().ErrorLineNumber);
  EXPECT_EQ("#4: Keine Verbindung", r().ErrorLineShown);
  size_t lines = LogLines().size();
  surface.language.Change(2, {{"@Varkelon.M1.Part3.0", "Inspection station 3"},
                              {"@RazoZovuriviz.Status.4", "No connection"},
                              {"@RazoZovuriviz.System.12", "Connecting"}});
  EXPECT_EQ("M1_StampInspection_3 - Inspection station 3", surface.heading.text);
  EXPECT_EQ("#4: No connection", r().ErrorLineShown);
  EXPECT_EQ("Connecting : 04:59", r().CommLineShown);
  EXPECT_EQ(lines, LogLines().size());
}

// Given a failing heading lookup, should still redraw both lines.
TEST_F(LifecycleTest, FailedHeadingDoesNotStopTheLines) {
  WriteSettings();
  InitStation();
  surface.language.fail = true;
  stamp->VWLanguage_LanguageChange(1);
  EXPECT_EQ("M1_StampInspection_3 - ", surface.heading.text);
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(std::string::npos, reports[0].text.find("###Varkelon.VWLanguage_LanguageChange"));
}

// Given Start and Refresh, should change nothing.
TEST_F(LifecycleTest, StartAndRefreshDoNothing) {
  WriteSettings();
  InitStation();
  bool v = true;
  stamp->Start(false);
  stamp->Refresh(v);
  EXPECT_TRUE(v);
  EXPECT_EQ(1, r().StepTicks);
  EXPECT_TRUE(reports.empty());
}

// Given a resize after Init, AbsoluteHoehe should keep the height Init took.
TEST_F(LifecycleTest, HeightIsTakenOnce) {
  surface.height = 1140.6;
  WriteSettings();
  InitStation();
  surface.height = 3000;
  EXPECT_EQ(1141, stamp->AbsoluteHoehe());
}

// Given two stations, should tell an error sink which control each report came from:
// the station whose tick or handler runs, the innermost one where a notification runs
// inside another's pump, and none outside every control.
TEST_F(LifecycleTest, ReportsNameTheControlThatMadeThem) {
  std::vector<const Stamp*> from;
  struct Sink : ErrorSink {
    std::vector<const Stamp*>* from;
    void ErrMessage(double, const std::string&, const std::string&, const std::string&,
                    bool) override {
      from->push_back(ReportingControl());
    }
  };
  Env().error_sink_factory = [&from] {
    auto sink = std::make_unique<Sink>();
    sink->from = &from;
    return sink;
  };
  WriteSettings();
  InitStation(3);
  FakeSurface other_surface;
  auto other = std::make_unique<Stamp>(other_surface);
  PrepareVariables(4, "M1");
  int16_t four = 4, machine = 1;
  std::string m1 = "M1";
  other->Init(four, machine, m1);
  Tick(2);
  other_surface.timer.Tick();
  other_surface.timer.Tick();  // both connected, in step 30
  ASSERT_TRUE(from.empty());

  Plc().fail_read.insert(other->InterfaceState.StatusVariable);
  other_surface.timer.Tick();
  Plc().fail_read.clear();
  ASSERT_EQ(from.size(), 1u);
  EXPECT_EQ(from.back(), other.get());

  // Station 4's notification runs inside station 3's pump, and reports there.
  const std::string counter = "Ch1.M1_T_bstampin<.mM1_bsi_datazsauf4>";
  bool pumped = false;
  surface.pump.on_pump = [&] {
    if (pumped) return;
    pumped = true;
    Plc().fail_read.insert(counter);
    other->Orvi_ObjDataAccess_Notify("M1_StampInspection_4\\Data_ToPlc");
    Plc().fail_read.erase(counter);
    Plc().fail_read.insert(stamp->InterfaceState.StatusVariable);
  };
  Tick();
  surface.pump.on_pump = nullptr;
  Tick();  // station 3's own status read fails now
  Plc().fail_read.clear();
  ASSERT_EQ(from.size(), 3u);
  EXPECT_EQ(from[1], other.get()) << "the notification's report";
  EXPECT_EQ(from[2], stamp.get()) << "station 3's own tick, after its pump";

  ErrMessage(5, "outside", "Test", "Test");
  ASSERT_EQ(from.size(), 4u);
  EXPECT_EQ(from.back(), nullptr);
  EXPECT_EQ(ReportingControl(), nullptr);
}

}  // namespace
}  // namespace vk::test
