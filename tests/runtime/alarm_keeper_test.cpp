// What the hosts make alarms of: the connections (from the calls' outcomes, the
// reports and the broker's events), the run-time errors, the program's messages, each
// station's status (the watch).

#include "runtime/alarm_keeper.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "alarm_fixture.h"
#include "control/stamp_fixture.h"
#include "platform/qt/core/headless_surface.h"
#include "platform/qt/qt_test_app.h"
#include "runtime/station_alarm.h"

namespace vk::runtime {
namespace {

/// A keeper on a list.
class AlarmKeeperTest : public test::AlarmFixture {
 protected:
  const Alarm* Plc() const { return alarms.FindActive(AlarmKind::Connection, "", "plc"); }
  const Alarm* Broker() const { return alarms.FindActive(AlarmKind::Connection, "", "broker"); }
  /// An event of broker connection `connection` on localhost:1883.
  static mqtt::LinkEvent Event(mqtt::LinkEvent::Kind kind, int connection = 1,
                               std::string cause = "") {
    mqtt::LinkEvent e;
    e.kind = kind;
    e.connection = connection;
    e.broker = "localhost:1883";
    e.cause = std::move(cause);
    return e;
  }

  AlarmList alarms;
  AlarmKeeper keeper{alarms};
};

TEST_F(AlarmKeeperTest, ThePlcIsOneAlarmFromItsFirstFailingCallToItsFirstAnswer) {
  // Given calls to the PLC that fail (not reachable, lost), a report of one, a read
  // answered from the image and then one the PLC answered: one alarm for every station,
  // counted per failing call, described by the report, shown under each station, and
  // cleared by the first answer only; a later failure raises the same alarm again.
  int64_t requests = 10;
  keeper.SetPlcLink("127.0.0.1:1502", [&] { return requests; });
  keeper.SetCallsWatched(true);
  const RuntimeError refused(1101, "PLC not reachable: 127.0.0.1:1502: Connection refused",
                             "Modbus");
  const RuntimeError lost(1103, "PLC connection lost (Broken pipe) during the read of X", "Modbus");
  keeper.PlcCall(nullptr);
  EXPECT_EQ(Plc(), nullptr);
  keeper.PlcCall(&refused);
  ++requests;
  keeper.PlcCall(&lost);
  keeper.Reported(1103, lost.description() + " (more)", "Modbus", "Varkelon.Timer_Timer", "M1:2");
  ASSERT_NE(Plc(), nullptr);
  EXPECT_EQ(Plc()->count, 2u) << "the report counts no second time";
  EXPECT_EQ(Plc()->description, lost.description() + " (more)");
  EXPECT_EQ(Plc()->station, "");
  EXPECT_EQ(CauseText(*Plc(), languages), "PLC not reachable: 127.0.0.1:1502");
  EXPECT_EQ(ConnectionNotices(alarms, languages),
            std::vector<std::string>{"PLC not reachable since 21:22:05"});
  EXPECT_EQ(alarms.size(), 1u) << "no alarm of the station's own";

  keeper.PlcCall(nullptr);  // answered from the image read before the failure
  EXPECT_NE(Plc(), nullptr);
  ++requests;
  clock.Advance(30);
  keeper.PlcCall(nullptr);
  EXPECT_EQ(Plc(), nullptr);
  EXPECT_FALSE(keeper.plc_down());
  EXPECT_TRUE(ConnectionNotices(alarms, languages).empty());
  const Alarm& cleared = *alarms.History().front();
  EXPECT_EQ(*cleared.cleared, clock.now);

  keeper.PlcCall(&refused);
  ASSERT_NE(Plc(), nullptr);
  EXPECT_EQ(Plc()->id, cleared.id) << "not acknowledged yet: the same alarm";
  EXPECT_EQ(Plc()->count, 3u);
  // Another error of the PLC is a run-time error of its own.
  const RuntimeError unknown(1105, "PLC variable not in the tag map: X", "Modbus");
  keeper.PlcCall(&unknown);
  keeper.Reported(1105, unknown.description(), "Modbus", "Varkelon.Timer_Timer", "M1:1");
  EXPECT_EQ(Plc()->count, 3u);
  EXPECT_TRUE(alarms.FindActive(AlarmKind::RunTime, "M1:1",
                                "1105\nModbus\nPLC variable not in the tag map"));
}

TEST_F(AlarmKeeperTest, WithoutWatchedCallsTheReportsCount) {
  // Given no watched calls (nothing in front of the backends), each report of a link's
  // failure should count in the connection's alarm.
  keeper.SetPlcLink("plc:502");
  for (int i = 0; i < 3; ++i)
    keeper.Reported(1101, "PLC not reachable: plc:502: x", "Modbus", "", "M1:1");
  ASSERT_NE(Plc(), nullptr);
  EXPECT_EQ(Plc()->count, 3u);
}

TEST_F(AlarmKeeperTest, TheBrokerFollowsItsEventsAndItsCalls) {
  // Given the broker link's events and the server calls' outcomes, its alarm should
  // rise on "cannot connect" and "lost", clear on "connected" and on a call that
  // returns, each event in the description.
  keeper.SetBrokerLink("localhost:1883");
  keeper.SetCallsWatched(true);
  keeper.BrokerEvent(Event(mqtt::LinkEvent::Kind::CannotConnect, 1, "Connection refused"));
  ASSERT_NE(Broker(), nullptr);
  EXPECT_EQ(Broker()->description,
            "MQTT: cannot connect to localhost:1883: Connection refused; retrying");
  EXPECT_EQ(Broker()->context, "localhost:1883");
  EXPECT_EQ(CauseText(*Broker(), languages), "MQTT broker not connected");
  EXPECT_EQ(ConnectionNotices(alarms, languages),
            std::vector<std::string>{"MQTT broker not connected since 21:22:05"});
  const RuntimeError down(1101, "MQTT broker not connected: Connection refused", "MQTT");
  keeper.ServerCall(&down);
  EXPECT_EQ(Broker()->count, 2u);
  keeper.ServerCall(nullptr);
  EXPECT_EQ(Broker(), nullptr);
  keeper.BrokerEvent(Event(mqtt::LinkEvent::Kind::Lost, 1, "the connection was lost"));
  ASSERT_NE(Broker(), nullptr);
  keeper.BrokerEvent(Event(mqtt::LinkEvent::Kind::Connected));
  EXPECT_EQ(Broker(), nullptr);
  EXPECT_EQ(alarms.size(), 1u);
  keeper.ForgetLinks();
}

TEST_F(AlarmKeeperTest, WithSeveralConnectionsTheBrokerAlarmFollowsEachConnectionsEvents) {
  // Given three connections up, the loss of the third should raise the alarm at once
  // (its line in the description), calls that return meanwhile (through the others)
  // should not clear it, and it should clear when the last connection down is back;
  // events that are no loss leave it as it is.
  using Kind = mqtt::LinkEvent::Kind;
  keeper.SetBrokerLink("localhost:1883");
  keeper.SetCallsWatched(true);
  for (int c = 1; c <= 3; ++c) keeper.BrokerEvent(Event(Kind::Connected, c));
  ASSERT_EQ(Broker(), nullptr);
  const mqtt::LinkEvent kCallReturns = Event(Kind::Connected, 0);  // not an event: a call
  const struct {
    mqtt::LinkEvent event;
    bool alarm;  // afterwards
  } steps[] = {
      {Event(Kind::Lost, 3, "the connection was lost"), true},
      {kCallReturns, true},
      {Event(Kind::NotAnswering, 2, "it did not acknowledge"), true},
      {Event(Kind::CannotConnect, 1, "Connection refused"), true},
      {Event(Kind::Connected, 3), true},
      {kCallReturns, true},
      {Event(Kind::Connected, 1), false},
      {Event(Kind::NotAnswering, 2, "it did not acknowledge"), false},
      {Event(Kind::AnswersAgain, 2), false},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    if (steps[i].event.connection == 0) {
      keeper.ServerCall(nullptr);
    } else {
      keeper.BrokerEvent(steps[i].event);
    }
    EXPECT_EQ(Broker() != nullptr, steps[i].alarm) << "step " << i;
  }
  keeper.BrokerEvent(Event(Kind::Lost, 3, "the connection was lost"));
  ASSERT_NE(Broker(), nullptr);
  EXPECT_EQ(Broker()->description,
            "MQTT: connection 3: connection to localhost:1883 lost: the connection was lost; "
            "reconnecting");
  keeper.ForgetLinks();
  EXPECT_EQ(Broker(), nullptr);
}

TEST_F(AlarmKeeperTest, RunTimeErrorsAreOneAlarmPerStationAndCauseThatClearsWhenQuiet) {
  // Given the same error on several variables of one station, on another station, and
  // another error, should keep three alarms, the first counted; a minute without a
  // repeat clears them.
  keeper.Reported(1006, "PLC read failed: A", "Simulation", "Varkelon.Timer_Timer", "M1:1");
  keeper.Reported(1006, "PLC read failed: B", "Simulation", "Varkelon.Timer_Timer", "M1:1");
  keeper.Reported(1006, "PLC read failed: A", "Simulation", "Varkelon.Timer_Timer", "M1:2");
  keeper.Reported(13, "Type mismatch", "Varkelon", "Varkelon.Timer_Timer.DatenPLCtoOrvi", "M1:1");
  std::vector<const Alarm*> current = alarms.Current();
  ASSERT_EQ(current.size(), 3u);
  EXPECT_EQ(current[2]->count, 2u);
  EXPECT_EQ(current[2]->description, "PLC read failed: B");
  EXPECT_EQ(CauseText(*current[2], languages), "PLC read failed");
  EXPECT_EQ(current[0]->context, "Varkelon.Timer_Timer.DatenPLCtoOrvi");
  clock.Advance(AlarmList::kQuietSeconds);
  alarms.ClearQuiet();
  for (const Alarm* a : alarms.Current()) EXPECT_FALSE(a->active) << a->description;
}

TEST_F(AlarmKeeperTest, AMessageWaitsForItsAcknowledgementAConditionForItsEnd) {
  // Given a one-off message and a condition, the message should be cleared at once and
  // stay in the active list until acknowledged; the condition should stay active
  // until it ends.
  uint64_t message = keeper.Message("M1:1", "The log level 2 could not be stored", "LogfileLevel");
  keeper.Condition("M1:2", "file 0 /x.log", "Lines of the log are lost", "/x.log");
  const Alarm& m = *alarms.Find(message);
  EXPECT_FALSE(m.active);
  EXPECT_TRUE(m.Current());
  EXPECT_EQ(SourceText(m, languages), "program");
  EXPECT_TRUE(alarms.FindActive(AlarmKind::Program, "M1:2", "file 0 /x.log"));
  keeper.EndCondition("M1:2", "file 0 /x.log");
  EXPECT_FALSE(alarms.FindActive(AlarmKind::Program, "M1:2", "file 0 /x.log"));
  EXPECT_EQ(alarms.records().size(), 4u);  // raised and cleared, twice
}

/// A Stamp on a fake surface with a watch, on the shipped texts.
class StationAlarmTest : public test::StampTest {
 protected:
  void SetUp() override {
    StampTest::SetUp();
    std::string error;
    ASSERT_TRUE(languages.LoadFolder(qttest::ShippedLanguageFolder(), error)) << error;
    ASSERT_TRUE(languages.SetCurrent("en"));
    surface.language.texts = {
        {"@RazoZovuriviz.Status.53", languages.Text("@RazoZovuriviz.Status.53")},
        {"@RazoZovuriviz.Status.50", languages.Text("@RazoZovuriviz.Status.50")}};
    watch = std::make_unique<StationAlarm>(alarms, languages, "M1:3", *stamp);
    WriteSettings("TimerTestConnection=1\n");
    InitStation();
  }
  void TearDown() override {
    watch.reset();
    StampTest::TearDown();
  }
  /// Ticks until the station is in order.
  void InOrder() {
    for (int i = 0; i < 6 && stamp->CurrentValues.StatusCode != 3; ++i) WatchedTick();
    ASSERT_EQ(stamp->CurrentValues.StatusCode, 3);
  }
  /// A tick a second later, and the watch told as a host's surface would tell it.
  void WatchedTick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock.Advance(1);
      Tick();
      watch->Update();
    }
  }
  const Alarm* Active() const { return alarms.FindActive(AlarmKind::Station, "M1:3", "status"); }
  Languages languages;
  AlarmList alarms;
  std::unique_ptr<StationAlarm> watch;
};

TEST_F(StationAlarmTest, AStationErrorIsOneAlarmCountedUntilTheStationIsInOrderAgain) {
  // Given a station error that lasts several test waits, should raise one alarm with
  // the code, the state word, the error line and its key, count each new showing, and
  // clear it only once the station is back in order; the same fault later is the same
  // alarm until someone acknowledged it, then a new one.
  InOrder();
  EXPECT_EQ(alarms.size(), 0u) << "starting is no fault";
  server.status = Value::Int16(3);
  WatchedTick(6);  // the error is shown anew after every test wait
  ASSERT_EQ(alarms.size(), 1u);
  const Alarm* a = Active();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->number, 53);
  EXPECT_EQ(CauseText(*a, languages), "station error 53");
  EXPECT_EQ(a->description.rfind("station error 53: ", 0), 0u) << a->description;
  EXPECT_NE(a->description.find("#53: Station error: server reports status 3"), std::string::npos)
      << a->description;
  EXPECT_EQ(a->context, "@RazoZovuriviz.Status.53");
  EXPECT_EQ(SourceText(*a, languages), "status code");
  EXPECT_GE(a->count, 2u);
  const uint64_t id = a->id;

  server.status = Value::Int16(1);
  clock.Advance(30);
  WatchedTick(3);
  ASSERT_EQ(stamp->CurrentValues.StatusCode, 3);
  EXPECT_EQ(Active(), nullptr);
  EXPECT_NEAR(*alarms.Find(id)->cleared, clock.now, 3.5 / 86400) << "at one of the ticks";

  server.status = Value::Int16(3);
  WatchedTick(2);
  ASSERT_NE(Active(), nullptr);
  EXPECT_EQ(Active()->id, id) << "not acknowledged: the same alarm";
  alarms.Acknowledge(id, "anna@line1");
  server.status = Value::Int16(1);
  WatchedTick(3);
  server.status = Value::Int16(3);
  WatchedTick(2);
  ASSERT_NE(Active(), nullptr);
  EXPECT_NE(Active()->id, id) << "the first left the active list";
}

TEST_F(StationAlarmTest, ALanguageChangeIsNoRepeatAnotherFaultIs) {
  // Given a station alarm, a change of language (which recomposes the error line)
  // should only renew its description; another fault should count as a repeat of the
  // same alarm under its own code.
  InOrder();
  server.status_fails = true;
  WatchedTick();
  ASSERT_NE(Active(), nullptr);
  EXPECT_EQ(Active()->number, 4);
  EXPECT_EQ(Active()->context, "@RazoZovuriviz.Status.20");
  const uint64_t count = Active()->count;
  surface.language.Change(2, {{"@RazoZovuriviz.Status.20", "Abfrage fehlgeschlagen"}});
  watch->Update();
  EXPECT_EQ(Active()->count, count);
  EXPECT_NE(Active()->description.find("Abfrage fehlgeschlagen"), std::string::npos)
      << Active()->description;
  server.status_fails = false;
  server.status = Value::Int16(0);
  WatchedTick(3);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(Active()->number, 50);
  EXPECT_GT(Active()->count, count);
}

TEST_F(StationAlarmTest, StartingAndTerminatingRaiseNothingAFailedConnectionDoes) {
  // Given a station that starts (codes 0 to 2), is in order and then terminates (code
  // 0), no alarm should rise; a connection that fails before the station was ever in
  // order should.
  InOrder();
  bool terminate = true;
  stamp->Terminate(terminate);
  watch->Update();
  EXPECT_EQ(alarms.size(), 0u);

  test::FakeSurface other_surface;
  Stamp other(other_surface);
  StationAlarm other_watch(alarms, languages, "M1:4", other);
  server.fail_connect = true;
  PrepareVariables(4, "M1");
  int16_t number = 4, machine = 1;
  std::string designation = "M1";
  other.Init(number, machine, designation);
  for (int i = 0; i < 4; ++i) {  // the attempt, and connecting again after it
    other_surface.timer.Tick();
    other_watch.Update();
  }
  const Alarm* a = alarms.FindActive(AlarmKind::Station, "M1:4", "status");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->number, 4);
  EXPECT_EQ(a->context, "@RazoZovuriviz.Status.4");
  other.Terminate(terminate);
}

TEST_F(StationAlarmTest, TheSinkHandsTheReportToTheKeeperWithItsStation) {
  // Given the hosts' sink, a report from this station's tick should become a run-time
  // error's alarm of the station, and reach the inner sink.
  AlarmKeeper keeper(alarms);
  std::vector<test::Report> inner;
  Env().error_sink_factory = [&] {
    return std::make_unique<AlarmErrorSink>(
        keeper, [&](const Stamp* s) { return s == stamp.get() ? "M1:3" : "?"; },
        std::make_unique<test::FakeSink>(&inner));
  };
  InOrder();
  Plc().fail_read.insert(stamp->InterfaceState.StatusVariable);
  WatchedTick();
  ASSERT_EQ(alarms.size(), 1u);
  const Alarm& a = *alarms.Current().front();
  EXPECT_EQ(a.kind, AlarmKind::RunTime);
  EXPECT_EQ(a.station, "M1:3");
  EXPECT_EQ(a.number, 1001);
  EXPECT_EQ(CauseText(a, languages), "PLC read failed");
  EXPECT_EQ(a.source, "Fake");
  EXPECT_EQ(a.context, "Varkelon.Timer_Timer.StatusAuswerten");
  EXPECT_EQ(a.count, inner.size());
}

TEST_F(StationAlarmTest, AFaultSeenBeforeItsStatusCodeIsNoAlarmThatEndsAtItsStart) {
  // Given a station in order on a surface that tells every change (the log button
  // turns red while the tick shows the error, before the status code is computed, as
  // the headless host tells it) and a station that reports "not in order" (0) and
  // stays so: one alarm, raised once, never cleared while the fault lasts, through two
  // test waits; cleared once the station is in order again.
  qttest::TestApp();
  test::FakeLanguage words;
  HeadlessSurface headless(words);
  Stamp station(headless);
  StationAlarm every_change(alarms, languages, "M1:5", station);
  headless.on_change = [&](HeadlessSurface::Part) { every_change.Update(); };
  PrepareVariables(5, "M1");
  int16_t number = 5, machine = 1;
  std::string designation = "M1";
  station.Init(number, machine, designation);
  for (int i = 0; i < 4; ++i) station.Timer_Timer();
  ASSERT_EQ(station.CurrentValues.StatusCode, 3);
  server.status = Value::Int16(0);
  for (int i = 0; i < 25; ++i) {
    station.Timer_Timer();
    clock.Advance(1);
    const Alarm* a = alarms.FindActive(AlarmKind::Station, "M1:5", "status");
    ASSERT_NE(a, nullptr) << "tick " << i;
    EXPECT_EQ(a->number, 50);
  }
  ASSERT_EQ(alarms.size(), 1u);
  const Alarm& a = *alarms.Current().front();
  EXPECT_FALSE(a.cleared);
  EXPECT_GE(a.count, 2u) << "shown anew after each test wait";
  EXPECT_EQ(alarms.records().size(), 1u) << "one raise, no clear";
  server.status = Value::Int16(1);
  for (int i = 0; i < 12 && !a.cleared; ++i) station.Timer_Timer();
  EXPECT_TRUE(a.cleared);
  bool terminate = true;
  station.Terminate(terminate);
}

}  // namespace
}  // namespace vk::runtime
