// The alarm list of the hosts: one alarm per source and cause, its repeats, clears and
// acknowledgements, the flood, its CSV forms and journal, and the state words.

#include "runtime/alarm_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "alarm_fixture.h"
#include "runtime/event_journal.h"
#include "runtime/state_words.h"

namespace vk::runtime {
namespace {

class AlarmListTest : public test::AlarmFixture {
 protected:
  /// A run-time error's alarm of `station` with cause `cause`.
  static Alarm Of(const std::string& station, const std::string& cause = "PLC read failed",
                  double number = 1006) {
    Alarm a;
    a.kind = AlarmKind::RunTime;
    a.station = station;
    a.cause = cause;
    a.cause_text = cause;
    a.number = number;
    a.description = cause + ": somewhere";
    a.source = "Simulation";
    a.context = "Varkelon.Timer_Timer";
    a.metric_cause = "error_" + std::to_string(static_cast<int>(number));
    return a;
  }
};

TEST_F(AlarmListTest, ARepeatCountsInItsAlarmAndAddsNoRow) {
  // Given the same cause of one station reported three times and another station's
  // once, should hold two alarms: the first counted three times with its latest time
  // and description, the second on top.
  AlarmList alarms;
  uint64_t first = alarms.Raise(Of("M1:1"));
  clock.Advance(5);
  Alarm again = Of("M1:1");
  again.description = "PLC read failed: elsewhere";
  EXPECT_EQ(alarms.Raise(again), first);
  clock.Advance(5);
  EXPECT_EQ(alarms.Raise(Of("M1:1")), first);
  uint64_t second = alarms.Raise(Of("M1:2"));
  ASSERT_EQ(alarms.size(), 2u);
  std::vector<const Alarm*> current = alarms.Current();
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0]->id, second) << "newest first";
  const Alarm& a = *alarms.Find(first);
  EXPECT_EQ(a.count, 3u);
  EXPECT_EQ(a.last, clock.now);
  EXPECT_EQ(a.first, clock.now - 10 / 86400.0);
  EXPECT_EQ(a.description, "PLC read failed: somewhere");
  EXPECT_TRUE(a.active);
  EXPECT_EQ(alarms.records().size(), 2u) << "one record per raise, none per repeat";
}

TEST_F(AlarmListTest, AnAlarmLeavesTheActiveListOnceClearedAndAcknowledged) {
  // Given an alarm, the table of what happens to it and where it is afterwards: in the
  // active list until both cleared and acknowledged, in the history always; a raise
  // while it is in the active list makes it active again (the same alarm), a raise
  // after it left starts a new one.
  static const struct {
    const char* step;
    bool active, acknowledged, current;
  } steps[] = {
      {"raise", true, false, true},  {"acknowledge", true, true, true},
      {"clear", false, true, false}, {"raise", true, false, true},
      {"clear", false, false, true}, {"raise", true, false, true},
      {"clear", false, false, true}, {"acknowledge", false, true, false},
  };
  AlarmList alarms;
  std::vector<uint64_t> ids;
  for (const auto& s : steps) {
    const std::string step = s.step;
    clock.Advance(1);
    if (step == "raise") {
      ids.push_back(alarms.Raise(Of("M1:1")));
    } else if (step == "clear") {
      EXPECT_TRUE(alarms.Clear(AlarmKind::RunTime, "M1:1", "PLC read failed"));
    } else {
      EXPECT_TRUE(alarms.Acknowledge(ids.back(), "anna@line1"));
    }
    const Alarm& a = *alarms.Find(ids.back());
    EXPECT_EQ(a.active, s.active) << step << " " << ids.size();
    EXPECT_EQ(a.acknowledged.has_value(), s.acknowledged) << step << " " << ids.size();
    EXPECT_EQ(a.Current(), s.current) << step << " " << ids.size();
    EXPECT_EQ(alarms.Current().size(), s.current ? 1u : 0u) << step;
  }
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_NE(ids[1], ids[0]) << "a new alarm once the first had left";
  EXPECT_EQ(ids[2], ids[1]) << "the same alarm again while it waited for its acknowledgement";
  EXPECT_EQ(alarms.Find(ids[1])->count, 2u);
  EXPECT_EQ(alarms.Find(ids[1])->acknowledged_by, "anna@line1");
  EXPECT_EQ(alarms.History().size(), 2u);
  EXPECT_FALSE(alarms.Acknowledge(ids[1], "anna@line1")) << "acknowledged once";
  EXPECT_FALSE(alarms.Clear(AlarmKind::RunTime, "M1:1", "PLC read failed")) << "cleared once";
  std::vector<std::string> events;
  for (const AlarmRecord& r : alarms.records()) events.push_back(AlarmEventName(r.event));
  EXPECT_EQ(events, (std::vector<std::string>{"raised", "acknowledged", "cleared", "raised",
                                              "cleared", "raised", "cleared", "acknowledged"}));
}

TEST_F(AlarmListTest, AcknowledgeAllTakesTheWholeActiveList) {
  // Given three alarms, one cleared, acknowledging all should acknowledge the three,
  // and the cleared one should leave the active list.
  AlarmList alarms;
  alarms.Raise(Of("M1:1"));
  alarms.Raise(Of("M1:2"));
  alarms.Raise(Of("M1:3"));
  alarms.Clear(AlarmKind::RunTime, "M1:2", "PLC read failed");
  EXPECT_EQ(alarms.AcknowledgeAll("anna@line1"), 3u);
  EXPECT_EQ(alarms.Current().size(), 2u);
  EXPECT_EQ(alarms.AcknowledgeAll("anna@line1"), 0u);
}

TEST_F(AlarmListTest, TheHistoryDropsTheOldestThatLeftNeverACurrentOne) {
  // Given a history of three, an old alarm that is still active should stay while the
  // oldest finished ones go.
  AlarmList alarms(3);
  uint64_t lasting = alarms.Raise(Of("M1:0"));
  for (int i = 1; i <= 5; ++i) {
    uint64_t id = alarms.Raise(Of("M1:" + std::to_string(i)));
    alarms.Clear(AlarmKind::RunTime, "M1:" + std::to_string(i), "PLC read failed");
    alarms.Acknowledge(id, "x");
  }
  EXPECT_EQ(alarms.size(), 3u);
  EXPECT_NE(alarms.Find(lasting), nullptr);
  std::vector<const Alarm*> history = alarms.History();
  EXPECT_EQ(history[0]->station, "M1:5");
  EXPECT_EQ(history[1]->station, "M1:4");
  EXPECT_EQ(history[2]->station, "M1:0");
}

TEST_F(AlarmListTest, AFloodIsMoreThanTenRaisesInTenMinutes) {
  // Given raises spread over time, the flood should start with the eleventh within ten
  // minutes, say how many and over how many minutes, and end once they are older.
  AlarmList alarms;
  for (int i = 1; i <= 10; ++i) alarms.Raise(Of("M1:" + std::to_string(i)));
  EXPECT_FALSE(alarms.Flood());
  for (int i = 11; i <= 37; ++i) {
    clock.Advance(3);
    alarms.Raise(Of("M1:" + std::to_string(i)));
  }
  std::optional<AlarmFlood> flood = alarms.Flood();
  ASSERT_TRUE(flood);
  EXPECT_EQ(flood->count, 37u);
  EXPECT_EQ(flood->minutes, 2);  // 81 s
  EXPECT_EQ(FloodText(*flood, languages), "alarm flood: 37 alarms in 2 minutes");
  EXPECT_EQ(FloodText({12, 1}, languages), "alarm flood: 12 alarms in 1 minute");
  alarms.Raise(Of("M1:1"));  // a repeat is no raise
  EXPECT_EQ(alarms.Flood()->count, 37u);
  clock.Advance(10 * 60 - 80);
  EXPECT_EQ(alarms.Flood()->count, 27u) << "the first ten are older than ten minutes";
  clock.Advance(80);
  EXPECT_FALSE(alarms.Flood());
  ASSERT_TRUE(languages.SetCurrent("de"));
  EXPECT_EQ(FloodText({37, 2}, languages), "Alarmflut: 37 Alarme in 2 Minuten");
}

TEST_F(AlarmListTest, QuietAlarmsClearAfterAMinuteWithoutARepeat) {
  // Given a run-time error's alarm that repeats and a station's that does not clear
  // when quiet, only the first should clear, a minute after its last repeat.
  AlarmList alarms;
  Alarm quiet = Of("M1:1");
  quiet.clears_when_quiet = true;
  Alarm lasting = Of("M1:2");
  alarms.Raise(quiet);
  alarms.Raise(lasting);
  clock.Advance(50);
  alarms.Raise(quiet);
  clock.Advance(59);
  alarms.ClearQuiet();
  EXPECT_TRUE(alarms.FindActive(AlarmKind::RunTime, "M1:1", "PLC read failed"));
  clock.Advance(1);
  alarms.ClearQuiet();
  EXPECT_FALSE(alarms.FindActive(AlarmKind::RunTime, "M1:1", "PLC read failed"));
  EXPECT_TRUE(alarms.FindActive(AlarmKind::RunTime, "M1:2", "PLC read failed"));
}

TEST_F(AlarmListTest, GroupsByCauseAndWordsOfTheStates) {
  // Given station alarms of two causes and a connection's, the groups should take the
  // stations of one cause together, newest first; the words should follow the state.
  AlarmList alarms;
  using test::StationAlarm;
  alarms.Raise(StationAlarm("M1:1", 5));
  alarms.Raise(StationAlarm("M1:2", 53));
  alarms.Raise(StationAlarm("M1:3", 5));
  Alarm plc;
  plc.kind = AlarmKind::Connection;
  plc.cause = "plc";
  plc.cause_text = "@Varkelon.Alarm.PlcNotReachable";
  plc.cause_values = {{"endpoint", "127.0.0.1:1502"}};
  uint64_t plc_id = alarms.Raise(plc);
  std::vector<AlarmGroup> groups = GroupByCause(alarms.Current(), languages);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(CauseText(*groups[0].alarms[0], languages), "PLC not reachable: 127.0.0.1:1502");
  EXPECT_EQ(groups[1].Sources(), "M1:3, M1:1");
  EXPECT_EQ(CauseText(*groups[1].alarms[0], languages), "transfer fault (5)");
  EXPECT_EQ(groups[2].Sources(), "M1:2");
  EXPECT_EQ(SourceText(*groups[2].alarms[0], languages), "status code");

  const Alarm& a = *alarms.Find(plc_id);
  EXPECT_EQ(StateText(a, languages), "active, not acknowledged");
  alarms.Acknowledge(plc_id, "anna@line1");
  EXPECT_EQ(StateText(a, languages), "active, acknowledged");
  EXPECT_EQ(AcknowledgedText(a, languages), "2026-12-18 21:22:05 by anna@line1");
  alarms.Clear(AlarmKind::Connection, "", "plc");
  EXPECT_EQ(StateText(a, languages), "cleared, acknowledged");
  ASSERT_TRUE(languages.SetCurrent("de"));
  EXPECT_EQ(StateText(a, languages), "gegangen, quittiert");
  EXPECT_EQ(CauseText(a, languages), "SPS nicht erreichbar: 127.0.0.1:1502");
}

TEST_F(AlarmListTest, MetricsCountActiveBySeverityAndRaisesByCause) {
  // Given two raises of one cause (cleared between) and an active high one, the
  // metrics should count one active high alarm, the raises per cause and the active
  // alarms per cause.
  AlarmList alarms;
  Alarm plc = Of("");
  plc.severity = Severity::High;
  plc.metric_cause = "plc_not_reachable";
  alarms.Raise(plc);
  alarms.Raise(Of("M1:1"));
  alarms.Clear(AlarmKind::RunTime, "M1:1", "PLC read failed");
  alarms.Raise(Of("M1:1"));
  alarms.Raise(Of("M1:1"));  // a repeat
  const std::string text = AlarmMetricsText(alarms);
  EXPECT_NE(text.find("# TYPE varkelon_alarms_active gauge\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nvarkelon_alarms_active{severity=\"high\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("\nvarkelon_alarms_active{severity=\"low\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("\nvarkelon_alarms_active{severity=\"medium\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE varkelon_alarms_raised_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("\nvarkelon_alarms_raised_total{cause=\"error_1006\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nvarkelon_alarms_raised_total{cause=\"plc_not_reachable\"} 1\n"),
            std::string::npos);
  // Active by cause: the links' always, every cause raised so far.
  for (const char* line : {"varkelon_alarms_active_by_cause{cause=\"plc_not_reachable\"} 1\n",
                           "varkelon_alarms_active_by_cause{cause=\"broker_not_connected\"} 0\n",
                           "varkelon_alarms_active_by_cause{cause=\"error_1006\"} 1\n"}) {
    EXPECT_NE(text.find(std::string("\n") + line), std::string::npos) << line << text;
  }
  alarms.Clear(plc.kind, plc.station, plc.cause);
  EXPECT_NE(AlarmMetricsText(alarms).find(
                "\nvarkelon_alarms_active_by_cause{cause=\"plc_not_reachable\"} 0\n"),
            std::string::npos);
}

TEST(CauseOfDescriptionTest, KeepsWhatHappenedWithoutTheNameOrTheTime) {
  // Given the descriptions the backends give, the cause should name what happened and
  // leave out the variable, the topic and the time, never a word of the cause itself.
  static const struct {
    const char *description, *source, *cause;
  } cases[] = {
      {"PLC read failed: Ch1.M1_T_bstampin<.mM1_bsi_zustand1>", "Simulation", "PLC read failed"},
      {"Time-out: read of M1_StampInspection_1\\Data_ToPlc", "Simulation", "Time-out"},
      {"MQTT: nothing received on varkelon/M1_StampInspection_1/Data_ToPlc", "MQTT",
       "nothing received"},
      {"MQTT: the broker did not acknowledge the write of varkelon/M1/Data within 3 s", "MQTT",
       "the broker did not acknowledge the write"},
      {"PLC exception 2 (illegal data address) to read of X", "Modbus", "PLC exception 2"},
      {"PLC variable not in the tag map: Ch1.X", "Modbus", "PLC variable not in the tag map"},
      {"Subscript out of range", "Varkelon", "Subscript out of range"},
      {"Type mismatch", "Varkelon", "Type mismatch"},
      {"MQTT: x", "MQTT", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CauseOfDescription(c.description, c.source), c.cause) << c.description;
  }
}

TEST_F(AlarmListTest, CsvQuotesWhatNeedsItWithALinePerRaiseClearAndAcknowledgement) {
  // Given an alarm raised, acknowledged and cleared, the CSV should have a line for
  // each with the event, the alarm's number, its cause in words, its count, first time,
  // end and who acknowledged it, fields quoted as RFC 4180 says.
  static const struct {
    std::string text, field;
  } fields[] = {
      {"plain", "plain"},
      {"a, b", "\"a, b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"", ""},
  };
  for (const auto& f : fields) EXPECT_EQ(CsvField(f.text), f.field) << f.text;
  EXPECT_EQ(CsvHeader(),
            "Time,Station,Number,Description,Source,Context,End,Event,Alarm,Cause,Count,First,By");

  AlarmList alarms;
  Alarm station;
  station.kind = AlarmKind::Station;
  station.station = "M1:3";
  station.cause = "status";
  station.number = 53;
  station.description = "station error 53: #53: Station error, at last";
  station.source = "@Varkelon.Alarm.Source.Status";
  station.context = "@RazoZovuriviz.Status.53";
  uint64_t id = alarms.Raise(station);
  clock.Advance(60);
  alarms.Raise(station);
  alarms.Acknowledge(id, "anna@line1");
  clock.Advance(60);
  alarms.Clear(AlarmKind::Station, "M1:3", "status");
  std::vector<std::string> lines;
  for (const AlarmRecord& r : alarms.records()) lines.push_back(CsvLine(r, languages));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "2026-12-18 21:22:05,M1:3,53,\"station error 53: #53: Station error, at last\","
            "status code,@RazoZovuriviz.Status.53,,raised,1,station error 53,1,"
            "2026-12-18 21:22:05,");
  EXPECT_EQ(lines[1].substr(0, 20), "2026-12-18 21:23:05,");
  EXPECT_NE(lines[1].find(",,acknowledged,1,station error 53,2,2026-12-18 21:22:05,anna@line1"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(",2026-12-18 21:24:05,cleared,1,"), std::string::npos) << lines[2];
}

TEST_F(AlarmListTest, ExportHoldsEveryRecordOldestFirstAndTheJournalEachAsItHappens) {
  // Given a journal opened after one raise, and then a clear and a second raise, the
  // journal should hold the header and the three lines, the header once even when
  // reopened; the export the same; an export to a missing folder should fail.
  test::TempDir dir;
  AlarmList alarms;
  alarms.Raise(Of("M1:1"));
  EventJournal journal(languages);
  std::string error;
  ASSERT_TRUE(journal.Open(dir.File("events.csv"), error)) << error;
  journal.WriteExisting(alarms);
  alarms.AddListener(&journal);
  clock.Advance(2);
  alarms.Clear(AlarmKind::RunTime, "M1:1", "PLC read failed");
  alarms.Raise(Of("M1:2"));
  alarms.Raise(Of("M1:2"));  // a repeat: no line
  alarms.RemoveListener(&journal);
  ASSERT_TRUE(WriteCsv(alarms, languages, dir.File("export.csv"), error)) << error;
  std::vector<std::string> exported = test::ReadLines(dir.File("export.csv"));
  ASSERT_EQ(exported.size(), 4u);
  EXPECT_EQ(exported[0], CsvHeader());
  EXPECT_NE(exported[1].find(",M1:1,1006,"), std::string::npos) << exported[1];
  EXPECT_NE(exported[1].find(",raised,1,"), std::string::npos) << exported[1];
  EXPECT_NE(exported[2].find(",cleared,1,"), std::string::npos) << exported[2];
  EXPECT_NE(exported[3].find(",raised,2,"), std::string::npos) << exported[3];

  EventJournal again(languages);
  ASSERT_TRUE(again.Open(dir.File("events.csv"), error)) << error;
  EXPECT_EQ(test::ReadLines(dir.File("events.csv")), exported);

  EXPECT_FALSE(WriteCsv(alarms, languages, dir.File("missing/export.csv"), error));
  EXPECT_NE(error.find("missing/export.csv"), std::string::npos) << error;
}

TEST(StateWordTest, EveryStatusCodeHasItsWordInBothLanguages) {
  // Given the shipped language files, each status code should read as its state word,
  // station errors with their code, and the badge should show the code once.
  Languages languages;
  std::string error;
  ASSERT_TRUE(languages.LoadFolder(qttest::ShippedLanguageFolder(), error)) << error;
  static const struct {
    int16_t code;
    const char *en, *de, *badge_en;
    StateClass kind;
  } cases[] = {
      {0, "starting", "startet", "starting (0)", StateClass::Starting},
      {1, "connecting", "verbindet", "connecting (1)", StateClass::Connecting},
      {2, "connected", "verbunden", "connected (2)", StateClass::Connecting},
      {3, "in order", "in Ordnung", "in order (3)", StateClass::InOrder},
      {4, "no server", "kein Server", "no server (4)", StateClass::Fault},
      {5, "transfer fault", "Übertragungsfehler", "transfer fault (5)", StateClass::Fault},
      {50, "station error 50", "Stationsfehler 50", "station error 50", StateClass::Fault},
      {53, "station error 53", "Stationsfehler 53", "station error 53", StateClass::Fault},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(languages.SetCurrent("en"));
    EXPECT_EQ(StateWord(c.code, languages), c.en) << c.code;
    EXPECT_EQ(StateBadge(c.code, languages), c.badge_en) << c.code;
    ASSERT_TRUE(languages.SetCurrent("de"));
    EXPECT_EQ(StateWord(c.code, languages), c.de) << c.code;
    EXPECT_EQ(ClassOf(c.code), c.kind) << c.code;
  }
}

TEST(FillInTest, ReplacesNamedPlaceholdersOnly) {
  EXPECT_EQ(FillIn("{a} and {b}, not {c} or {a", {{"a", "1"}, {"b", "{a}"}}),
            "1 and {a}, not {c} or {a");
}

}  // namespace
}  // namespace vk::runtime
