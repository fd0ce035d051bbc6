/*
 * Checks how a Stamp control goes from its freshly built state through Init to its first timer
 * tick: the names it derives, the settings it takes, the log banner it writes and the error
 * reports it raises. The fixture builds the control on a fake surface, and InitStation puts the
 * station's variables on the fake PLC and server before it calls Init. Settings have to be written
 * before Init, since that is when the control reads them. State is then read back from
 * InterfaceState, CurrentValues, the surface, the log file and the collected reports. The report
 * record is shared between controls, whereas names and step counters belong to one control.
 */
#include <gtest/gtest.h>

#include "control/identity.h"
#include "platform/station_names.h"
#include "stamp_fixture.h"

namespace vk::test {
namespace {

using InitTest = StampTest;

// Given a new control, should hold the design-time state until Init.
TEST_F(InitTest, CreationLeavesEverythingAtRest) {
  EXPECT_EQ("Varkelon", stamp->InterfaceState.ContextName);
  EXPECT_FALSE(surface.timer.enabled);
  EXPECT_EQ(1000, surface.timer.interval);
  EXPECT_FALSE(surface.reset.enabled);
  EXPECT_EQ("Command2", surface.level.caption);
  EXPECT_EQ(0, stamp->AbsoluteHoehe());
  // A language change before Init must not touch the heading, because there is no station name yet
  // to put in it. The count of writes shows this where an empty text could not.
  surface.language.Change(2, {});
  EXPECT_EQ(0, surface.heading.writes);
  EXPECT_FALSE(stamp->CurrentValues.InitDone);
}

// Given the worked example (M1, station 3, log folder set), should build every name.
TEST_F(InitTest, WorkedExampleBuildsEveryName) {
  WriteSettings();
  InitStation(3, "M1");
  const InterfaceStateRecord& r = stamp->InterfaceState;
  EXPECT_EQ("M1_StampInspection_3", r.StationName);
  EXPECT_EQ(2, r.DataPointCount);
  // Data points are numbered from 1: Data is 1 and Hand is 2. Dimension is one less than the
  // number of elements in the arrays the fixture publishes, so 50 elements give 49 here and 10
  // give 9 for Hand.
  const DataPointEntry& data = stamp->DataPoints(1);
  EXPECT_EQ("Data", data.Label);
  EXPECT_EQ(49, data.Dimension);
  EXPECT_EQ("M1_StampInspection_3\\Data_FromPlc", data.FromPlcServerName);
  EXPECT_EQ("M1_StampInspection_3\\Data_ToPlc", data.ToPlcServerName);
  // A PLC name is put together as Ch1., designation, _T_bstampin<.m, designation again, _bsi_,
  // channel, suffix, number and >. The suffix is zs towards the PLC and vs from it, with auf added
  // for the counter, so M1, data, zsauf and 3 give mM1_bsi_datazsauf3.
  EXPECT_EQ("Ch1.M1_T_bstampin<.mM1_bsi_datazs3>", data.ToPlcDataName);
  EXPECT_EQ("Ch1.M1_T_bstampin<.mM1_bsi_datazsauf3>", data.ToPlcCounterName);
  EXPECT_EQ("Ch1.M1_T_bstampin<.mM1_bsi_datavs3>", data.FromPlcDataName);
  EXPECT_EQ("Ch1.M1_T_bstampin<.mM1_bsi_datavsauf3>", data.FromPlcCounterName);
  const DataPointEntry& hand = stamp->DataPoints(2);
  EXPECT_EQ("Hand", hand.Label);
  EXPECT_EQ(9, hand.Dimension);
  EXPECT_EQ("M1_StampInspection_3\\Handshake_FromPlc", hand.FromPlcServerName);
  EXPECT_EQ("M1_StampInspection_3\\Handshake_ToPlc", hand.ToPlcServerName);
  EXPECT_EQ("Ch1.M1_T_bstampin<.mM1_bsi_handzs3>", hand.ToPlcDataName);
  EXPECT_EQ("Ch1.M1_T_bstampin<.mM1_bsi_handzsauf3>", hand.ToPlcCounterName);
  EXPECT_EQ("Ch1.M1_T_bstampin<.mM1_bsi_handvs3>", hand.FromPlcDataName);
  EXPECT_EQ("Ch1.M1_T_bstampin<.mM1_bsi_handvsauf3>", hand.FromPlcCounterName);
  EXPECT_EQ("Ch1.M1_T_bstampin<.mM1_bsi_zustand3>", r.StatusVariable);
  EXPECT_EQ(dir.path.string() + "/Varkelon-M1_3.log", r.LogfileName);
  EXPECT_EQ("Razo Zovuriviz - Varkelon 3", vk::Report().ReportHeading);
  EXPECT_TRUE(vk::Report().ReportFlagB);
  EXPECT_EQ(33023, vk::Report().ReportNumberF);
  EXPECT_TRUE(stamp->CurrentValues.InitDone);
  EXPECT_EQ("M1", stamp->CurrentValues.MaschinenBezeichnung);
  EXPECT_EQ(3, stamp->CurrentValues.Nummer);
  EXPECT_EQ(1, stamp->CurrentValues.AktuelleMaschine);
  // The height is 0 until Init takes it from the surface, so this value also shows that Init got
  // that far.
  EXPECT_EQ(1140, stamp->AbsoluteHoehe());
  // Init runs the first tick itself, so an empty list covers that tick as well as the building of
  // the names.
  EXPECT_TRUE(reports.empty());
}

// Given stations of any designation and number, Init should name every variable as
// StationNames does, so hosts, backends and tag maps that take the rule meet the
// control's names.
TEST_F(InitTest, NamesEveryVariableByTheStationNamingRule) {
  // The numbers include both ends of int16_t and a small negative, and the designations include an
  // empty one and one with punctuation, so a rule that trims, pads or filters its input would
  // differ from StationNames here.
  struct Case {
    const char* designation;
    int16_t number;
  } cases[] = {{"M1", 3}, {"", -2}, {"Line_2.a-b", 32767}, {"X", -32768}};
  WriteSettings();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.designation) + ":" + std::to_string(c.number));
    stamp.reset();  // its surface's handlers go before the next control sets its own
    stamp = std::make_unique<Stamp>(surface);
    InitStation(c.number, c.designation);
    const StationNames names = StationNames::For(c.designation, c.number);
    const InterfaceStateRecord& r = stamp->InterfaceState;
    EXPECT_EQ(names.station, r.StationName);
    EXPECT_EQ(names.status, r.StatusVariable);
    const DataPointEntry& data = stamp->DataPoints(1);
    EXPECT_EQ(names.data_from_plc, data.FromPlcServerName);
    EXPECT_EQ(names.data_to_plc, data.ToPlcServerName);
    EXPECT_EQ(names.data_zs, data.ToPlcDataName);
    EXPECT_EQ(names.data_zsauf, data.ToPlcCounterName);
    EXPECT_EQ(names.data_vs, data.FromPlcDataName);
    EXPECT_EQ(names.data_vsauf, data.FromPlcCounterName);
    const DataPointEntry& hand = stamp->DataPoints(2);
    EXPECT_EQ(names.hand_from_plc, hand.FromPlcServerName);
    EXPECT_EQ(names.hand_to_plc, hand.ToPlcServerName);
    EXPECT_EQ(names.hand_zs, hand.ToPlcDataName);
    EXPECT_EQ(names.hand_zsauf, hand.ToPlcCounterName);
    EXPECT_EQ(names.hand_vs, hand.FromPlcDataName);
    EXPECT_EQ(names.hand_vsauf, hand.FromPlcCounterName);
  }
}

// Given Init, should write the 20-line start banner at level 0, kind T.
TEST_F(InitTest, WritesTheStartBanner) {
  WriteSettings();
  InitStation(3, "M1");
  std::vector<std::string> lines = LogLines();
  ASSERT_GE(lines.size(), 20u);
  // The order is fixed: a blank, the START marker and the station name, then eight lines per data
  // point (label, dimension, two server names, four PLC names) and a closing blank, which makes 3
  // + 2 * 8 + 1 = 20.
  std::vector<std::string> expected = {
      "",
      "######################## START #########################",
      "M1_StampInspection_3",
      "Data",
      "49",
      "M1_StampInspection_3\\Data_FromPlc",
      "M1_StampInspection_3\\Data_ToPlc",
      "Ch1.M1_T_bstampin<.mM1_bsi_datazs3>",
      "Ch1.M1_T_bstampin<.mM1_bsi_datazsauf3>",
      "Ch1.M1_T_bstampin<.mM1_bsi_datavs3>",
      "Ch1.M1_T_bstampin<.mM1_bsi_datavsauf3>",
      "Hand",
      "9",
      "M1_StampInspection_3\\Handshake_FromPlc",
      "M1_StampInspection_3\\Handshake_ToPlc",
      "Ch1.M1_T_bstampin<.mM1_bsi_handzs3>",
      "Ch1.M1_T_bstampin<.mM1_bsi_handzsauf3>",
      "Ch1.M1_T_bstampin<.mM1_bsi_handvs3>",
      "Ch1.M1_T_bstampin<.mM1_bsi_handvsauf3>",
      "",
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    // The time stamp is a constant, so the comparison relies on the test clock and not on the real
    // time. The blank banner lines still carry the full prefix.
    EXPECT_EQ("T; 18:12:2026; 21:22:05; " + expected[i], lines[i]) << "banner line " << i + 1;
  }
}

// Given settings files of each shape, should apply each key's own rule.
TEST_F(InitTest, AppliesEachSettingsRule) {
  // Zero is where the rules differ: a size of 0 falls back to 100, while a level or timer of 0 is
  // kept. Negative values fall back to the default for each key, so TimerNewConnection=-1 gives
  // 300. A level of 40000 does not fit int16_t and gives 0, and a size of 65535 gives 100.
  struct Case {
    const char* settings;
    int32_t size;
    int16_t level, new_connection, test_connection, timeout;
  } cases[] = {
      {"", 100, 0, 300, 10, 3},
      {"LogfileSize=0\nLogfileLevel=7\nTimerNewConnection=0\nTimerTestConnection=0\nTimerTimeOut="
       "0\n",
       100, 7, 0, 0, 0},
      {"LogfileSize=-4\nLogfileLevel=-2\nTimerNewConnection=-1\nTimerTestConnection=-9\n"
       "TimerTimeOut=-3\n",
       100, 0, 300, 10, 3},
      {"LogfileSize=1\nLogfileLevel=1\nTimerNewConnection=5\nTimerTestConnection=6\n"
       "TimerTimeOut=7\n",
       1, 1, 5, 6, 7},
      {"LogfileSize=65535\nLogfileLevel=40000\n", 100, 0, 300, 10, 3},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    WriteSettings(c.settings);
    // A new control for each case keeps values from the previous settings file out of the result.
    // Init is called directly, without the station's variables on the server or PLC, because only
    // the settings are compared.
    Stamp s(surface);
    int16_t n = 1, m = 1;
    std::string mb = "M1";
    s.Init(n, m, mb);
    const InterfaceStateRecord& r = s.InterfaceState;
    EXPECT_EQ(c.size, r.LogfileSize) << "case " << i;
    EXPECT_EQ(c.level, r.LogfileLevel) << "case " << i;
    EXPECT_EQ(std::to_string(c.level), surface.level.caption) << "case " << i;
    EXPECT_EQ(c.new_connection, r.TimerNewConnection) << "case " << i;
    EXPECT_EQ(c.test_connection, r.TimerTestConnection) << "case " << i;
    EXPECT_EQ(c.timeout, r.TimerTimeOut) << "case " << i;
    bool t = true;
    // Switches off the timer of the surface that the next case's control will use too.
    s.Terminate(t);
  }
}

// Given no settings file at all, should log into the library's folder with defaults.
TEST_F(InitTest, WithoutSettingsUsesTheLibraryFolder) {
  InitStation(1, "M1");
  EXPECT_EQ(dir.path.string(), stamp->InterfaceState.LogfilePath);
  EXPECT_EQ("0", surface.level.caption);
  EXPECT_EQ(dir.path.string() + "/Varkelon-M1_1.log", stamp->InterfaceState.LogfileName);
  // StationLogFile works from the path of the settings file alone and must reach the same default
  // folder when that file does not exist.
  EXPECT_EQ(StationLogFile(SettingsFile(), "M1", 1), stamp->InterfaceState.LogfileName);
}

// Given unusual station numbers and designations, should keep them in every name.
TEST_F(InitTest, NamesKeepSignsAndEmptyDesignations) {
  // An empty designation drops out but its separators stay, so station 4 becomes
  // _StampInspection_4 and the PLC part becomes m_bsi_. A minus sign goes into the names
  // unchanged, also in the log file's name.
  struct Case {
    int16_t number;
    const char* designation;
    const char *station, *status, *log;
  } cases[] = {
      {0, "M1", "M1_StampInspection_0", "Ch1.M1_T_bstampin<.mM1_bsi_zustand0>",
       "Varkelon-M1_0.log"},
      {-2, "M1", "M1_StampInspection_-2", "Ch1.M1_T_bstampin<.mM1_bsi_zustand-2>",
       "Varkelon-M1_-2.log"},
      {4, "", "_StampInspection_4", "Ch1._T_bstampin<.m_bsi_zustand4>", "Varkelon-_4.log"},
  };
  WriteSettings();
  for (const Case& c : cases) {
    Stamp s(surface);
    int16_t n = c.number, m = 0;
    std::string mb = c.designation;
    s.Init(n, m, mb);
    EXPECT_EQ(c.station, s.InterfaceState.StationName);
    EXPECT_EQ(c.status, s.InterfaceState.StatusVariable);
    EXPECT_EQ(dir.path.string() + "/" + c.log, s.InterfaceState.LogfileName);
    EXPECT_EQ(StationLogFile(SettingsFile(), c.designation, c.number), s.InterfaceState.LogfileName)
        << "a host names the same file before Init";
  }
}

// Given a designation holding a path separator, should keep the log in its folder.
TEST_F(InitTest, DesignationCannotMoveTheLogFile) {
  WriteSettings();
  InitStation(1, "../M1");
  // Only the file name is altered: the slash becomes an underscore, so ../M1 gives .._M1 and no
  // folder is left in it. The station name keeps the designation as given, since it has to match
  // the names used by the server.
  EXPECT_EQ(dir.path.string() + "/Varkelon-.._M1_1.log", stamp->InterfaceState.LogfileName);
  EXPECT_EQ("../M1_StampInspection_1", stamp->InterfaceState.StationName);
}

// Given Init, should set the heading and run the first tick at once.
TEST_F(InitTest, SetsHeadingAndRunsTheFirstTick) {
  WriteSettings();
  // The heading's text is looked up under a key made from the designation and the number, here M1
  // and Part3, and is put after the station name and a dash.
  surface.language.texts["@Varkelon.M1.Part3.0"] = "Station three";
  InitStation(3, "M1");
  EXPECT_EQ("M1_StampInspection_3 - Station three", surface.heading.text);
  // No text is set for this key, so the line shows the key itself between $$$ marks.
  EXPECT_EQ(std::string(kSystem11) + " : 00:01", stamp->InterfaceState.CommLineInput);
  EXPECT_TRUE(surface.timer.enabled);
  EXPECT_EQ(10, stamp->InterfaceState.Step);
  // The test never ticks the timer, so a count of 1 can only come from the tick inside Init.
  EXPECT_EQ(1, stamp->InterfaceState.StepTicks);
}

// Given Terminate before Init, should build everything on Init but start no tick.
TEST_F(InitTest, InitAfterTerminateStartsNoTick) {
  WriteSettings();
  bool t = true;
  stamp->Terminate(t);
  InitStation(3, "M1");
  EXPECT_EQ("M1_StampInspection_3", stamp->InterfaceState.StationName);
  EXPECT_FALSE(surface.timer.enabled);
  EXPECT_EQ(0, stamp->InterfaceState.StepTicks);
  EXPECT_EQ("", stamp->InterfaceState.CommLineInput);
  // Step 10 is set by Init itself and not by a tick, which is why it is reached here while
  // StepTicks stays 0.
  EXPECT_EQ(10, stamp->InterfaceState.Step);
}

// Given a second Init, should repeat everything and restart the cycle at step 10.
TEST_F(InitTest, SecondInitRestartsTheCycle) {
  WriteSettings();
  InitStation(3, "M1");
  // With the tick inside Init this makes four, enough to connect and reach step 30, so the return
  // to step 10 below is a real change.
  Tick(3);
  ASSERT_EQ(30, stamp->InterfaceState.Step);
  InitStation(3, "M1");
  EXPECT_EQ(10, stamp->InterfaceState.Step);
  EXPECT_EQ(1, stamp->InterfaceState.StepTicks);
  EXPECT_TRUE(stamp->InterfaceState.Connected);  // Init leaves the connection alone
  // Both Inits use the same log file, so two START lines show that the second one appended its
  // banner and left the first in place.
  int starts = 0;
  for (const std::string& t : LogTexts("T"))
    starts += t == "######################## START #########################";
  EXPECT_EQ(2, starts);
}

// Given two controls, should let the last Init set the report's heading for both.
TEST_F(InitTest, LastInitWinsTheReportHeading) {
  WriteSettings();
  InitStation(1, "M1");
  // The second control gets its own surface, so its timer and handlers stay apart from the first
  // one's and only the report record is shared.
  FakeSurface other_surface;
  Stamp other(other_surface);
  int16_t n = 2, m = 1;
  std::string mb = "M1";
  other.Init(n, m, mb);
  // Makes the first control's next tick raise a report. That report carries the heading of station
  // 2, although station 1 caused it.
  surface.shape.fail_read = true;
  Tick();
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(std::string::npos, reports[0].text.find("###U:Razo Zovuriviz - Varkelon 2###"));
  EXPECT_EQ("M1_StampInspection_1", stamp->InterfaceState.StationName);
}

// Given a host calling by dispatch id, should reach each member.
TEST_F(InitTest, DispatchReachesEveryMember) {
  WriteSettings();
  PrepareVariables(5, "M2");
  // The arguments are passed in the order number, machine, designation, as in a direct call,
  // followed by a Boolean that the direct calls in these tests leave out.
  std::vector<Value> init = {Value::Int16(5), Value::Int16(1), Value::String("M2"),
                             Value::Boolean(true)};
  stamp->Invoke(identity::kDispIdInit, init);
  EXPECT_EQ("M2_StampInspection_5", stamp->InterfaceState.StationName);
  std::vector<Value> none;
  EXPECT_EQ(Value::Int32(1140), stamp->Invoke(identity::kDispIdAbsoluteHoehe, none));
  std::vector<Value> flag = {Value::Boolean(true)};
  // Start and Refresh give no result, which Invoke returns as an empty value; AbsoluteHoehe above
  // returns a 32-bit number.
  EXPECT_TRUE(stamp->Invoke(identity::kDispIdStart, flag).IsEmpty());
  EXPECT_TRUE(stamp->Invoke(identity::kDispIdRefresh, flag).IsEmpty());
  stamp->Invoke(identity::kDispIdTerminate, flag);
  EXPECT_TRUE(stamp->InterfaceState.Terminating);
  // Catching the error by hand lets the test check its number. FAIL is reached only when Invoke
  // returns normally.
  try {
    stamp->Invoke(0x12345, none);
    FAIL() << "an unknown id must raise";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(err::kNotSupported, e.number());
  }
}

// Given a failing statement, Init should report its context and a blank, then go on.
TEST_F(InitTest, FailingStatementIsReportedAndInitGoesOn) {
  // Without a module the first statement that needs it fails with error 91. The names and the
  // timer checked below come from later statements, so they show that Init carried on.
  Env().module = nullptr;
  InitStation(3, "M1");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(91, reports[0].number);
  // Only the end of the text is compared, because the report's heading and flags come before it.
  // The trailing blank is part of what is expected.
  std::string suffix = "###Varkelon.InitLet ";
  EXPECT_EQ(suffix, reports[0].text.substr(reports[0].text.size() - suffix.size()));
  EXPECT_EQ("M1_StampInspection_3", stamp->InterfaceState.StationName);
  EXPECT_TRUE(surface.timer.enabled);
  // Put back before the fixture destroys the control, whose shutdown runs in the same environment.
  Env().module = &module;
}

}  // namespace
}  // namespace vk::test
