#include "display/indicator.h"

#include "display/status_lines.h"
#include "test.h"

namespace vk {
namespace {

using test::CoreTest;
using test::FakeLabel;
using test::FakeLanguage;
using test::FakePump;
using test::FakeShape;

const std::string kCtx = "Varkelon.Timer_Timer";

class IndicatorTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    r.IndicatorShape = &shape;
    r.CommLineLabel = &comm;
    r.ErrorLineLabel = &error;
    language.texts = {{"@RazoZovurIviz.Status.5", "Transfer fault"},
                      {"@RazoZovuriviz.Status.4", "No connection"}};
  }

  void Tick() { Anzeigen(r, kCtx, &pump); }

  DateTime At(int hour, int minute, int second) {
    return FromCivil({1899, 12, 30, hour, minute, second});
  }

  InterfaceStateRecord r;
  FakeShape shape;
  FakeLabel comm, error;
  FakePump pump;
  FakeLanguage language;
};

// Given each interface state, should pick black, green, yellow or dark red.
TEST(IndicatorColourTest, MapsStatesToColours) {
  const struct {
    int16_t state;
    int32_t colour;
  } cases[] = {{0, 0x000000},  {1, 0x008000},     {2, 0x00FFFF},   {3, 0x0000C0},
               {4, 0x0000C0},  {5, 0x0000C0},     {100, 0x0000C0}, {32767, 0x0000C0},
               {-1, 0x000000}, {-32768, 0x000000}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.colour, IndicatorColour(c.state)) << "state " << c.state;
  }
}

// Given two ticks in the same state, should write the fill colour once, and again
// only when the state changes.
TEST_F(IndicatorTest, WritesTheFillColourOnlyOnAChange) {
  r.State = 1;
  Tick();
  Tick();
  EXPECT_EQ(kColourGreen, shape.colour);
  EXPECT_EQ(1, shape.writes);

  r.State = 4;
  Tick();
  r.State = 5;
  Tick();
  EXPECT_EQ(kColourDarkRed, shape.colour);
  EXPECT_EQ(2, shape.writes);
  EXPECT_TRUE(reports.empty());
}

// Given a shape already black in state 0, should not write it at all.
TEST_F(IndicatorTest, LeavesARightColourAlone) {
  Tick();
  EXPECT_EQ(0, shape.writes);
}

// Given a shape whose colour cannot be read, should report and set the colour all
// the same, and go on with the labels and the pump.
TEST_F(IndicatorTest, FailingShapeReadStillWritesTheColour) {
  shape.fail_read = true;
  shape.colour = kColourGreen;  // already right, but unreadable
  r.State = 1;
  r.CommLineShown = "Connected";
  Tick();
  EXPECT_EQ(1, shape.writes);
  EXPECT_EQ(kColourGreen, shape.colour);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(1001, reports[0].number);
  EXPECT_EQ("shape read failed", reports[0].description);
  EXPECT_EQ("###U:### ###B:false### ###F:0###Varkelon.Timer_Timer.Anzeigen", reports[0].text);
  EXPECT_EQ("Connected", comm.text);
  EXPECT_EQ(1, pump.pumps);
}

// Given an unchanged communication line, should write its label once.
TEST_F(IndicatorTest, WritesTheCommLabelOnlyOnAChange) {
  r.CommLineShown = "Connected";
  Tick();
  Tick();
  EXPECT_EQ("Connected", comm.text);
  EXPECT_EQ(1, comm.writes);

  r.CommLineShown = "";
  Tick();
  EXPECT_EQ("", comm.text);
  EXPECT_EQ(2, comm.writes);
}

// Given error number 0, should leave the error label as designed, even with a
// composed text and even when the label cannot be read.
TEST_F(IndicatorTest, ErrorLabelUntouchedWhileNumberIsZero) {
  SetzeFehlerZeile("shown nowhere", At(21, 22, 5), 0, -1, false, r, kCtx, &language);
  ASSERT_EQ("#0: shown nowhere", r.ErrorLineShown);
  Tick();
  EXPECT_EQ("", error.text);
  EXPECT_EQ(0, error.writes);

  error.fail = true;
  Tick();
  EXPECT_TRUE(reports.empty());
}

// Given an error line set at 21:22:05, should show the time, a blank and the line,
// write it once, and replace it only with a later error.
TEST_F(IndicatorTest, ShowsTheErrorLineWithItsTimeUntilReplaced) {
  SetzeFehlerZeile("$$$@RazoZovurIviz.Status.5$$$ Data: too short", At(21, 22, 5), 5, -1, false, r,
                   kCtx, &language);
  Tick();
  Tick();
  EXPECT_EQ("21:22:05 #5: Transfer fault Data: too short", error.text);
  EXPECT_EQ(1, error.writes);

  SetzeKommZeile("Connected", At(21, 23, 0), -1, false, r, kCtx, &language);
  Tick();
  EXPECT_EQ("21:22:05 #5: Transfer fault Data: too short", error.text);

  SetzeFehlerZeile("$$$@RazoZovuriviz.Status.4$$$", At(21, 24, 10), 4, -1, false, r, kCtx,
                   &language);
  Tick();
  EXPECT_EQ("21:24:10 #4: No connection", error.text);
  EXPECT_EQ(2, error.writes);
  EXPECT_TRUE(reports.empty());
}

// Given an error label that fails, should report the read and the write it lets
// through, and still pump.
TEST_F(IndicatorTest, FailingErrorLabelIsReportedForReadAndWrite) {
  r.ErrorLineNumber = 5;
  r.ErrorLineShown = "#5: x";
  error.fail = true;
  Tick();
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ("label gone", reports[0].description);
  EXPECT_EQ("label gone", reports[1].description);
  EXPECT_EQ(1, pump.pumps);
}

// Given no shape and no labels, should report error 91 for each read and write it
// guards, touch no error label while the number is 0, and still pump.
TEST_F(IndicatorTest, MissingControlsAreErrorNinetyOne) {
  r.IndicatorShape = nullptr;
  r.CommLineLabel = nullptr;
  r.ErrorLineLabel = nullptr;
  Tick();
  ASSERT_EQ(4u, reports.size());
  for (const auto& report : reports) EXPECT_EQ(err::kObjectNotSet, report.number);
  EXPECT_EQ(1, pump.pumps);

  r.ErrorLineNumber = 1;
  reports.clear();
  Tick();
  EXPECT_EQ(6u, reports.size());
}

// Given a pump, should let pending events run once per call; without one, should
// simply return.
TEST_F(IndicatorTest, LetsPendingEventsRun) {
  bool ran = false;
  pump.queue.push_back([&] { ran = true; });
  Tick();
  EXPECT_EQ(1, pump.pumps);
  EXPECT_TRUE(ran);

  r.State = 2;
  Anzeigen(r, kCtx, nullptr);
  EXPECT_EQ(kColourYellow, shape.colour);
  EXPECT_EQ(1, pump.pumps);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace vk
