#include <gtest/gtest.h>

#include "../control/stamp_fixture.h"

namespace vk::test {
namespace {

class StepMachineTest : public StampTest {
 protected:
  const InterfaceStateRecord& r() { return stamp->InterfaceState; }
  int Count(const std::string& call) {
    int n = 0;
    for (const std::string& c : server.calls) n += c == call;
    return n;
  }
  std::string DataToPlc() const { return "M1_StampInspection_3\\Data_ToPlc"; }
  std::string PlcData() const { return "Ch1.M1_T_bstampin<.mM1_bsi_datazs3>"; }
  int PlcWritesTo(const std::string& name) {
    int n = 0;
    for (auto& [written, value] : Plc().writes) n += written == name;
    return n;
  }
};

// Given Init, should count down 00:01, 00:00 and start and connect in the third tick.
TEST_F(StepMachineTest, StartsAndConnectsInTheThirdTick) {
  WriteSettings("LogfileLevel=1\n");
  InitStation();
  EXPECT_EQ(std::string(kSystem11) + " : 00:01", r().CommLineInput);
  EXPECT_FALSE(surface.reset.enabled);
  Tick();
  EXPECT_EQ(std::string(kSystem11) + " : 00:00", r().CommLineInput);
  EXPECT_TRUE(server.calls.empty());
  EXPECT_EQ(0, r().State);
  Tick();
  EXPECT_TRUE(surface.reset.enabled);
  EXPECT_EQ(std::string(kSystem14), r().CommLineInput);
  EXPECT_EQ(1, r().State);
  EXPECT_EQ(30, r().Step);
  EXPECT_EQ(0, r().StepTicks);
  EXPECT_TRUE(r().FullTransfer);
  EXPECT_TRUE(r().Connected);
  EXPECT_EQ(
      (std::vector<std::string>{"CreateInstance", "CreateRuntime", "Start", "CreateDataAccess",
                                "Connect", "Subscribe M1_StampInspection_3\\Data_ToPlc",
                                "Subscribe M1_StampInspection_3\\Handshake_ToPlc"}),
      server.calls);
  // Status 0 forced by the start, then 2: connected, station not yet confirmed.
  EXPECT_EQ((std::vector<int>{0, 2}), StatusWrites());
  EXPECT_EQ((std::vector<std::string>{"Varkelon.SchrittStart"}), LogTexts("S"));
  std::vector<std::string> comm = LogTexts("K");
  EXPECT_EQ(3u, comm.size());  // the three level-0 lines; count-downs are never logged
  EXPECT_TRUE(surface.timer.enabled);
}

// Given a connected station in order, should transfer "All" once, then only on change.
TEST_F(StepMachineTest, FirstDataTickTransfersAllThenNot) {
  WriteSettings();
  InitStation();
  Tick(2);
  Tick();  // the first data step
  EXPECT_EQ(1, r().State);
  EXPECT_FALSE(r().FullTransfer);
  EXPECT_EQ(1, PlcWritesTo(PlcData()));
  EXPECT_EQ((std::vector<int>{0, 2, 3}), StatusWrites());
  Tick();
  EXPECT_EQ(1, PlcWritesTo(PlcData()));
  EXPECT_EQ((std::vector<int>{0, 2, 3}), StatusWrites());
  EXPECT_EQ(30, r().Step);
}

// Given a failing connection, should show error 4, wait TimerNewConnection ticks, retry.
TEST_F(StepMachineTest, FailedAttemptWaitsAndRetries) {
  WriteSettings("TimerNewConnection=3\n");
  server.fail_connect = true;
  InitStation();
  Tick(2);
  EXPECT_EQ(3, r().State);
  EXPECT_FALSE(r().Connected);
  EXPECT_EQ(4, r().ErrorLineNumber);
  EXPECT_EQ("$$$@RazoZovuriviz.Status.4$$$", r().ErrorLineInput);
  EXPECT_EQ(20, r().Step);
  EXPECT_EQ(0, r().StepTicks);
  EXPECT_EQ((std::vector<int>{0, 4}), StatusWrites());
  Tick();
  EXPECT_EQ(2, r().State);
  EXPECT_EQ(std::string(kSystem12) + " : 00:02", r().CommLineInput);
  EXPECT_EQ((std::vector<int>{0, 4, 1}), StatusWrites());
  Tick();
  EXPECT_EQ(std::string(kSystem12) + " : 00:01", r().CommLineInput);
  EXPECT_EQ(1, Count("Connect"));
  EXPECT_TRUE(reports.empty());  // a failed set-up is not a run-time error report
  server.fail_connect = false;
  Tick();
  EXPECT_EQ(2, Count("Connect"));
  EXPECT_EQ(1, r().State);
  EXPECT_EQ(30, r().Step);
}

// Given TimerNewConnection 0, should attempt the connection on every tick.
TEST_F(StepMachineTest, ZeroWaitRetriesEveryTick) {
  WriteSettings("TimerNewConnection=0\n");
  server.fail_instance = true;
  InitStation();
  Tick(2);
  EXPECT_EQ(1, Count("CreateInstance"));
  Tick();
  EXPECT_EQ(2, Count("CreateInstance"));
  Tick();
  EXPECT_EQ(3, Count("CreateInstance"));
  EXPECT_EQ(0, Count("CreateRuntime"));  // a failed creation skips the rest
}

// Given a station error, should run the test wait in the same tick and retry after it.
TEST_F(StepMachineTest, FailedDataStepWaitsThenTransfersAll) {
  WriteSettings("TimerTestConnection=2\n");
  InitStation();
  Tick(2);
  server.status = Value::Int16(2);
  Tick();
  EXPECT_EQ(4, r().State);
  EXPECT_EQ(40, r().Step);
  EXPECT_EQ(52, r().ErrorLineNumber);
  EXPECT_EQ(std::string(kSystem13) + " : 00:02", r().CommLineInput);
  EXPECT_EQ((std::vector<int>{0, 2, 52}), StatusWrites());
  server.status = Value::Int16(1);
  Tick();
  EXPECT_EQ(std::string(kSystem13) + " : 00:01", r().CommLineInput);
  Tick();
  EXPECT_EQ(std::string(kSystem14), r().CommLineInput);
  EXPECT_EQ(30, r().Step);
  EXPECT_TRUE(r().FullTransfer);
  EXPECT_EQ(0, PlcWritesTo(PlcData()));
  Tick();
  EXPECT_EQ(1, PlcWritesTo(PlcData()));
  EXPECT_EQ(1, r().State);
  EXPECT_EQ(0, Count("CreateInstance") - 1);  // the wait never reconnects
}

// Given TimerTestConnection 0, should hand back to the data step within the failing tick.
TEST_F(StepMachineTest, ZeroTestWaitHandsBackAtOnce) {
  WriteSettings("TimerTestConnection=0\n");
  InitStation();
  Tick(2);
  server.status_fails = true;
  Tick();
  EXPECT_EQ(3, r().State);
  EXPECT_EQ(20, r().ErrorLineNumber);
  EXPECT_EQ(30, r().Step);
  EXPECT_EQ(std::string(kSystem14), r().CommLineInput);
}

// Given a server array one element short, should fault into step 40.
TEST_F(StepMachineTest, TransferFaultEntersTheTestWait) {
  WriteSettings("TimerTestConnection=4\n");
  InitStation();
  server.vars[DataToPlc()] = Value::Int16Zeros(49);
  Tick(2);
  Tick();
  EXPECT_EQ(5, r().State);
  EXPECT_EQ(40, r().Step);
  EXPECT_EQ(0, r().StepTicks);
  EXPECT_EQ(5, r().ErrorLineNumber);
  EXPECT_EQ(5, StatusWrites().back());
  Tick();
  EXPECT_EQ(std::string(kSystem13) + " : 00:03", r().CommLineInput);
}

// Given a notification, should log it and transfer only while the state is 1.
TEST_F(StepMachineTest, NotificationTransfersOnlyWhenInOrder) {
  WriteSettings("LogfileLevel=2\n");
  InitStation();
  Tick(2);
  Tick();  // in order, "All" done
  int before = PlcWritesTo(PlcData());
  Value next = Value::Int16Zeros(50);
  next.SetAt(0, Value::Int16(7));
  server.vars[DataToPlc()] = next;
  ASSERT_TRUE(server.notify);
  server.notify(DataToPlc());
  EXPECT_EQ(before + 1, PlcWritesTo(PlcData()));
  EXPECT_EQ(next, Plc().vars[PlcData()]);
  server.status = Value::Int16(3);
  Tick();
  server.notify(DataToPlc());
  EXPECT_EQ(before + 1, PlcWritesTo(PlcData()));
  int notifications = 0;
  for (const std::string& t : LogTexts("T")) notifications += t == "Orvi_ObjDataAccess_Notify";
  EXPECT_EQ(2, notifications);
}

// Given a tick while terminating, should finish the pass and leave the timer off.
TEST_F(StepMachineTest, TickWhileTerminatingLeavesTheTimerOff) {
  WriteSettings();
  InitStation();
  stamp->InterfaceState.Terminating = true;
  stamp->Timer_Timer();
  EXPECT_FALSE(surface.timer.enabled);
  EXPECT_EQ(std::string(kSystem11) + " : 00:00", r().CommLineInput);
}

// Given the timer's own ticks, should disable the timer for the length of each tick.
TEST_F(StepMachineTest, TimerIsOffDuringATick) {
  WriteSettings();
  InitStation();
  bool enabled_inside = true;
  surface.pump.on_pump = [&] { enabled_inside = surface.timer.enabled; };
  Tick();
  EXPECT_FALSE(enabled_inside);
  EXPECT_TRUE(surface.timer.enabled);
}

// Given a connection attempt, should let events run after each creation and call, and a
// notification arriving there should transfer nothing while the state is not 1.
TEST_F(StepMachineTest, AttemptLetsEventsRunAfterEveryCall) {
  WriteSettings("LogfileLevel=2\n");
  InitStation();
  Tick();
  int pumps_in_attempt = 0;
  bool notified = false;
  surface.pump.on_pump = [&] {
    if (!stamp->connecting()) return;
    ++pumps_in_attempt;
    if (!notified && server.notify) {
      notified = true;
      server.notify(DataToPlc());
    }
  };
  int before = surface.pump.pumps;
  Tick();
  // Instance, runtime, Start, data access, Connect and two subscriptions.
  EXPECT_EQ(7, pumps_in_attempt);
  EXPECT_EQ(before + 7 + 2, surface.pump.pumps);  // and one display per pass
  ASSERT_TRUE(notified);
  EXPECT_EQ(0, PlcWritesTo(PlcData()));
  int notifications = 0;
  for (const std::string& t : LogTexts("T")) notifications += t == "Orvi_ObjDataAccess_Notify";
  EXPECT_EQ(1, notifications);
}

// Given level 1, a notification should not be logged (it is a level-2 line).
TEST_F(StepMachineTest, NotificationIsALevelTwoLine) {
  WriteSettings("LogfileLevel=1\n");
  InitStation();
  Tick(3);
  server.notify(DataToPlc());
  for (const std::string& t : LogTexts("T")) EXPECT_NE("Orvi_ObjDataAccess_Notify", t);
}

// Given a record the PLC refused once (in a notification's transfer or in the data
// step's full transfer), should report it and write it with the full transfer of the
// next data step, so it does not wait for a notification that may never come.
TEST_F(StepMachineTest, ARefusedPlcWriteIsMadeAgainByTheNextDataStep) {
  for (bool in_notification : {true, false}) {
    SCOPED_TRACE(in_notification ? "refused in a notification" : "refused in the full transfer");
    Plc().writes.clear();
    Plc().fail_write.clear();
    reports.clear();
    WriteSettings();
    InitStation();
    Tick(2);
    Value record = Value::Int16Zeros(50);
    record.SetAt(0, Value::Int16(3));
    if (in_notification) {
      Tick();  // in order, "All" done
      server.vars[DataToPlc()] = record;
      Plc().fail_write.insert(PlcData());
      ASSERT_TRUE(server.notify);
      server.notify(DataToPlc());
    } else {
      server.vars[DataToPlc()] = record;
      Plc().fail_write.insert(PlcData());
      Tick();  // the first data step: "All" is refused
    }
    Plc().fail_write.clear();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(1001, reports[0].number);
    ASSERT_NE(record, Plc().vars[PlcData()]);
    EXPECT_EQ(1, r().State) << "the link stays in order: only a report";

    Tick();
    EXPECT_EQ(record, Plc().vars[PlcData()]) << "the next data step writes the record";
    EXPECT_FALSE(r().FullTransfer);
    EXPECT_FALSE(r().ToPlcWriteFailed);
    int writes = PlcWritesTo(PlcData());
    Tick();
    EXPECT_EQ(writes, PlcWritesTo(PlcData())) << "once written, no more full transfers";
    EXPECT_EQ(1u, reports.size());
  }
}

// Given a second Init while in order, the restart should clear the station status.
TEST_F(StepMachineTest, RestartClearsTheStationStatus) {
  WriteSettings();
  InitStation();
  Tick(3);
  ASSERT_EQ(1, r().ErrorStatus);
  InitStation();
  EXPECT_EQ(0, r().ErrorStatus);
  EXPECT_EQ(0, r().State);
}

}  // namespace
}  // namespace vk::test
