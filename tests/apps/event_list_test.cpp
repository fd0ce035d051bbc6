// The event list of the hosts: its rows and their order, the CSV forms, the watch
// that turns a station's error line into rows with an end, and the state words.

#include "common/event_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/event_list_model.h"
#include "common/station_state.h"
#include "common/station_watch.h"
#include "control/stamp_fixture.h"
#include "qt/qt_test_app.h"

namespace vk::host {
namespace {

using test::ReadFile;

EventRow Row(const std::string& description, const std::string& station = "M1:1") {
  EventRow r;
  r.kind = EventRow::Kind::Host;
  r.station = station;
  r.description = description;
  return r;
}

TEST(EventListTest, NewestFirstAtLeastAThousandKeptAndEndsFound) {
  // Given more rows than the list holds, should show the newest first, keep its
  // capacity (never fewer than 1,000) by dropping the oldest, and end a row by id
  // only once.
  test::FakeClock clock;
  Clock* previous = Env().clock;
  Env().clock = &clock;
  EventList small(10);
  EXPECT_EQ(small.capacity(), EventList::kMinimumRows);
  EventList events(EventList::kMinimumRows);
  uint64_t first = events.Add(Row("first"));
  uint64_t second = events.Add(Row("second"));
  EXPECT_EQ(events.at(0).description, "second");
  EXPECT_EQ(events.at(0).time, clock.now);
  EXPECT_TRUE(events.End(first, clock.now + 1));
  EXPECT_FALSE(events.End(first, clock.now + 2)) << "an end is set once";
  EXPECT_EQ(*events.Find(first)->end, clock.now + 1);
  for (int i = 0; i < 1500; ++i) events.Add(Row("row " + std::to_string(i)));
  EXPECT_EQ(events.size(), EventList::kMinimumRows);
  EXPECT_EQ(events.at(0).description, "row 1499");
  EXPECT_EQ(events.at(events.size() - 1).description, "row 500");
  EXPECT_EQ(events.Find(second), nullptr);
  EXPECT_FALSE(events.End(second, clock.now));
  Env().clock = previous;
}

TEST(EventListTest, CsvQuotesWhatNeedsItAndNamesTheEnd) {
  // Given rows with commas, quotes and line breaks, should write RFC 4180 fields,
  // the time as 2026-12-18 21:22:05, and the end of an ended row.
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

  EventRow r = Row("No connection, at all", "M1:3");
  r.kind = EventRow::Kind::ErrorLine;
  r.time = FromCivil({2026, 12, 18, 21, 22, 5});
  r.number = 4;
  r.source = "error line";
  r.context = "@RazoZovuriviz.Status.4";
  EXPECT_EQ(CsvLine(r),
            "2026-12-18 21:22:05,M1:3,4,\"No connection, at all\",error line,"
            "@RazoZovuriviz.Status.4,");
  r.end = FromCivil({2026, 12, 18, 21, 30, 0});
  EXPECT_EQ(CsvLine(r).substr(CsvLine(r).rfind(',') + 1), "2026-12-18 21:30:00");
  EXPECT_EQ(CsvHeader(), "Time,Station,Number,Description,Source,Context,End");
}

TEST(EventListTest, ExportHoldsEveryRowOldestFirstAndTheJournalEveryChange) {
  // Given two rows and then the end of the first, the export should hold the header
  // and both rows oldest first with the end; the journal should have a line per row
  // as it came and the first once more with its end, header once even when reopened.
  test::TempDir dir;
  EventList events;
  EventJournal journal;
  std::string error;
  ASSERT_TRUE(journal.Open(dir.File("events.csv"), error)) << error;
  events.AddListener(&journal);
  uint64_t a = events.Add(Row("a"));
  events.Add(Row("b"));
  events.End(a, events.Find(a)->time);
  ASSERT_TRUE(WriteCsv(events, dir.File("export.csv"), error)) << error;
  std::vector<std::string> exported = test::ReadLines(dir.File("export.csv"));
  ASSERT_EQ(exported.size(), 3u);
  EXPECT_EQ(exported[0], CsvHeader());
  EXPECT_EQ(exported[1], CsvLine(*events.Find(a)));
  EXPECT_NE(exported[1].find(",a,"), std::string::npos);
  EXPECT_NE(exported[2].find(",b,"), std::string::npos);
  events.RemoveListener(&journal);

  EventJournal again;
  ASSERT_TRUE(again.Open(dir.File("events.csv"), error)) << error;
  std::vector<std::string> journal_lines = test::ReadLines(dir.File("events.csv"));
  ASSERT_EQ(journal_lines.size(), 4u);
  EXPECT_EQ(journal_lines[0], CsvHeader());
  EXPECT_EQ(journal_lines[3], exported[1]) << "the first row again, now with its end";

  EXPECT_FALSE(WriteCsv(events, dir.File("missing/export.csv"), error));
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

/// A Stamp on a fake surface with a watch, on the shipped texts.
class StationWatchTest : public test::StampTest {
 protected:
  void SetUp() override {
    StampTest::SetUp();
    std::string error;
    ASSERT_TRUE(languages.LoadFolder(qttest::ShippedLanguageFolder(), error)) << error;
    ASSERT_TRUE(languages.SetCurrent("en"));
    surface.language.texts = {
        {"@RazoZovuriviz.Status.53", languages.Text("@RazoZovuriviz.Status.53")}};
    watch = std::make_unique<StationWatch>(events, languages, "M1:3", *stamp);
    WriteSettings("TimerTestConnection=1\n");
    InitStation();
  }
  void TearDown() override {
    watch.reset();
    StampTest::TearDown();
  }
  /// A tick, and the watch told as a host's surface would tell it.
  void WatchedTick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      Tick();
      watch->Update();
    }
  }
  Languages languages;
  EventList events;
  std::unique_ptr<StationWatch> watch;
};

TEST_F(StationWatchTest, AFaultGetsOneRowThatEndsWhenTheStationIsInOrderAgain) {
  // Given a station error that lasts several test waits, should add one row with the
  // number, the text and its key, and end it when the station is in order again; the
  // same fault later is a new row.
  WatchedTick(2);
  ASSERT_EQ(stamp->CurrentValues.StatusCode, 2);
  server.status = Value::Int16(3);
  WatchedTick(6);  // the error is shown anew after every test wait
  ASSERT_EQ(events.size(), 1u);
  const EventRow& row = events.at(0);
  EXPECT_EQ(row.kind, EventRow::Kind::ErrorLine);
  EXPECT_EQ(row.station, "M1:3");
  EXPECT_EQ(row.number, 53);
  EXPECT_EQ(row.description, "Station error: server reports status 3");
  EXPECT_EQ(row.source, "error line");
  EXPECT_EQ(row.context, "@RazoZovuriviz.Status.53");
  EXPECT_FALSE(row.end);
  EXPECT_EQ(watch->open_faults(), 1u);

  server.status = Value::Int16(1);
  clock.Advance(30);
  WatchedTick(3);
  ASSERT_EQ(stamp->CurrentValues.StatusCode, 3);
  ASSERT_TRUE(events.at(0).end);
  EXPECT_EQ(*events.at(0).end, clock.now);
  EXPECT_EQ(watch->open_faults(), 0u);

  server.status = Value::Int16(3);
  WatchedTick(2);
  EXPECT_EQ(events.size(), 2u) << "the same fault again is a new row";
}

TEST_F(StationWatchTest, ALanguageChangeOrAnotherFaultIsNoRepeat) {
  // Given an open fault, a change of language (which recomposes the line) should add
  // no row; another fault should add its own, and both end when in order.
  WatchedTick(2);
  server.status_fails = true;
  WatchedTick();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.at(0).number, 20);
  surface.language.Change(2, {{"@RazoZovuriviz.Status.20", "Abfrage fehlgeschlagen"}});
  watch->Update();
  WatchedTick();
  EXPECT_EQ(events.size(), 1u);
  server.status_fails = false;
  server.status = Value::Int16(0);
  WatchedTick(3);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.at(0).number, 50);
  server.status = Value::Int16(1);
  WatchedTick(3);
  EXPECT_TRUE(events.at(0).end);
  EXPECT_TRUE(events.at(1).end);
}

TEST_F(StationWatchTest, TheSinkNamesTheStationOfTheReport) {
  // Given the hosts' sink, a report from this station's tick should become a row with
  // the station, number, description, source and context, and reach the inner sink.
  std::vector<test::Report> inner;
  Env().error_sink_factory = [&] {
    return std::make_unique<EventErrorSink>(
        events, [&](const Stamp* s) { return s == stamp.get() ? "M1:3" : "?"; },
        std::make_unique<test::FakeSink>(&inner));
  };
  WatchedTick(2);
  Plc().fail_read.insert(stamp->InterfaceState.StatusVariable);
  WatchedTick();
  ASSERT_GE(events.size(), 1u);
  const EventRow& row = events.at(0);
  EXPECT_EQ(row.kind, EventRow::Kind::RunTimeError);
  EXPECT_EQ(row.station, "M1:3");
  EXPECT_EQ(row.number, 1001);
  EXPECT_EQ(row.description, "PLC read failed");
  EXPECT_EQ(row.source, "Fake");
  EXPECT_EQ(row.context, "Varkelon.Timer_Timer.StatusAuswerten");
  EXPECT_EQ(inner.size(), events.size());
}

TEST(EventListModelTest, FollowsTheListNewestFirstWithTheLanguagesHeadings) {
  // Given the model on a list, rows added and ended should show at once, newest on
  // top, under headings in the current language.
  qttest::TestApp();
  Languages languages;
  std::string error;
  ASSERT_TRUE(languages.LoadFolder(qttest::ShippedLanguageFolder(), error)) << error;
  ASSERT_TRUE(languages.SetCurrent("de"));
  EventList events;
  EventListModel model(events, languages);
  uint64_t a = events.Add(Row("a"));
  events.Add(Row("b", "M1:2"));
  ASSERT_EQ(model.rowCount(), 2);
  EXPECT_EQ(model.data(model.index(0, EventListModel::kDescription)).toString(), "b");
  EXPECT_EQ(model.data(model.index(0, EventListModel::kStation)).toString(), "M1:2");
  EXPECT_EQ(model.headerData(EventListModel::kEnd, Qt::Horizontal).toString(), "Ende");
  events.End(a, events.Find(a)->time);
  EXPECT_FALSE(model.data(model.index(1, EventListModel::kEnd)).toString().isEmpty());
  ASSERT_TRUE(languages.SetCurrent("en"));
  EXPECT_EQ(model.headerData(EventListModel::kEnd, Qt::Horizontal).toString(), "End");
}

}  // namespace
}  // namespace vk::host
