#include "display/status_lines.h"

#include <cmath>
#include <limits>

#include "display/indicator.h"
#include "test.h"

namespace vk {
namespace {

using test::CoreTest;
using test::FakeButton;
using test::FakeLanguage;

const std::string kCtx = "Varkelon.Timer_Timer";

class StatusLinesTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    language.texts = {{"@RazoZovuriviz.System.11", "Starting"},
                      {"@RazoZovuriviz.Status.4", "No connection"},
                      {"@RazoZovurIviz.Status.5", "Transfer fault"},
                      {"@A", "Alpha"},
                      {"@B", "Beta"}};
  }

  void Komm(const std::string& text, bool force = false, int16_t level = -1) {
    SetzeKommZeile(text, now, level, force, r, kCtx, &language);
  }
  void Fehler(const std::string& text, int16_t number, bool force = false, int16_t level = -1) {
    SetzeFehlerZeile(text, now, number, level, force, r, kCtx, &language);
  }

  InterfaceStateRecord r;
  FakeLanguage language;
  DateTime now = TimeOfDay(clock.now);
};

struct KeyCase {
  const char* text;
  const char* shown;
  const char* key;  // the stored key; "" when the text holds none
};

const KeyCase kKeyCases[] = {
    {"$$$@RazoZovuriviz.System.11$$$ : 01:58", "Starting : 01:58", "@RazoZovuriviz.System.11"},
    {"no markers at all", "no markers at all", ""},
    {"one $$$ marker only", "one $$$ marker only", ""},
    {"$$$$", "$$$$", ""},    // the markers may not overlap
    {"$$$$$", "$$$$$", ""},  // still one marker
    {"$$$$$$", "", ""},      // two adjacent markers: an empty key
    {"a$$$$$$b", "ab", ""},
    {"$$$$$$$", "$", ""},
    {"$$$Ready$$$", "Ready", "Ready"},
    {"x $$$Ready$$$ y", "x Ready y", "Ready"},
    {"pre $$$@A$$$ mid $$$@B$$$ post", "pre Alpha mid $$$@B$$$ post", "@A"},
    {"$$$@Unknown$$$", "[@Unknown]", "@Unknown"},
    {"mail@host without markers", "mail@host without markers", ""},
    {"", "", ""},
};

// Given texts with zero, one, two or more markers, should show each line composed of
// prefix, key text and suffix, or the text unchanged, and store the key found.
TEST_F(StatusLinesTest, ComposesBothLinesFromTheKeyBetweenTheFirstTwoMarkers) {
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(c.text);
    r = InterfaceStateRecord{};
    Komm(c.text);
    EXPECT_EQ(c.shown, r.CommLineShown);
    EXPECT_EQ(c.key, r.CommLineKey);
    EXPECT_EQ(c.text, r.CommLineInput);

    Fehler(c.text, 7);
    EXPECT_EQ(std::string("#7: ") + c.shown, r.ErrorLineShown);
    EXPECT_EQ(c.key, r.ErrorLineKey);
    EXPECT_EQ(c.text, r.ErrorLineInput);
  }
  EXPECT_TRUE(reports.empty());
}

// Given a key without "@", should show it as itself without asking the language.
TEST_F(StatusLinesTest, KeyWithoutAtIsShownWithoutALookup) {
  Komm("$$$Ready$$$");
  EXPECT_EQ("Ready", r.CommLineShown);
  EXPECT_TRUE(language.fetched.empty());
  EXPECT_EQ("Ready", r.CommLineLastKey);
}

// Given an error line, should store time, number and input and compose "#n: " with
// the number as plain decimal text, negative and 0 included.
TEST_F(StatusLinesTest, ErrorLineStoresItsInputsAndPrefixesTheNumber) {
  Fehler("$$$@RazoZovuriviz.Status.4$$$", 4);
  EXPECT_EQ("#4: No connection", r.ErrorLineShown);
  EXPECT_EQ(4, r.ErrorLineNumber);
  EXPECT_EQ(now, r.ErrorLineTime);

  Fehler("$$$@RazoZovurIviz.Status.5$$$ Data: too short", 5);
  EXPECT_EQ("#5: Transfer fault Data: too short", r.ErrorLineShown);

  Fehler("plain", -3);
  EXPECT_EQ("#-3: plain", r.ErrorLineShown);
  Fehler("", 0);
  EXPECT_EQ("#0: ", r.ErrorLineShown);
  EXPECT_EQ(0, r.ErrorLineNumber);
  Fehler("x", 32767);
  EXPECT_EQ("#32767: x", r.ErrorLineShown);
  Fehler("x", -32768);
  EXPECT_EQ("#-32768: x", r.ErrorLineShown);
}

// Given the communication line, should store the time and input and leave the error
// line alone (and the other way round).
TEST_F(StatusLinesTest, EachLineKeepsItsOwnFields) {
  Komm("$$$@A$$$");
  Fehler("$$$@B$$$", 9);
  EXPECT_EQ(now, r.CommLineTime);
  EXPECT_EQ("Alpha", r.CommLineShown);
  EXPECT_EQ("@A", r.CommLineLastKey);
  EXPECT_EQ("Alpha", r.CommLineKeyText);
  EXPECT_EQ("#9: Beta", r.ErrorLineShown);
  EXPECT_EQ("@B", r.ErrorLineLastKey);
  EXPECT_EQ("Beta", r.ErrorLineKeyText);
}

// Given the same key twice, should fetch its text once; with force it is fetched
// again, and a key that differs only in case counts as another key.
TEST_F(StatusLinesTest, FetchesOncePerKeyUnlessForced) {
  Komm("$$$@A$$$ : 01:58");
  Komm("$$$@A$$$ : 01:57");
  EXPECT_EQ(std::vector<std::string>({"@A"}), language.fetched);
  EXPECT_EQ("Alpha : 01:57", r.CommLineShown);

  Komm("$$$@A$$$ : 01:56", /*force=*/true);
  EXPECT_EQ(std::vector<std::string>({"@A", "@A"}), language.fetched);

  Komm("$$$@a$$$");
  EXPECT_EQ(std::vector<std::string>({"@A", "@A", "@a"}), language.fetched);
}

// Given a key, then a text without a key, then the key again, should reuse the
// stored text: the text without a key does not count as a change of key.
TEST_F(StatusLinesTest, TextWithoutKeyKeepsTheStoredKey) {
  Komm("$$$@A$$$");
  Komm("21:22:05 Data read");
  EXPECT_EQ("21:22:05 Data read", r.CommLineShown);
  EXPECT_EQ("@A", r.CommLineKey);
  Komm("$$$@A$$$ again");
  EXPECT_EQ("Alpha again", r.CommLineShown);
  EXPECT_EQ(1u, language.fetched.size());
}

// Given one key on both lines, should fetch it for each line, as each keeps its own.
TEST_F(StatusLinesTest, LinesDoNotShareTheirFetchedKey) {
  Komm("$$$@A$$$");
  Fehler("$$$@A$$$", 1);
  Komm("$$$@A$$$");
  Fehler("$$$@A$$$", 1);
  EXPECT_EQ(2u, language.fetched.size());
}

// Given a change of language, should show both lines in the new language when they
// are recomposed from their stored inputs with force.
TEST_F(StatusLinesTest, RecomposesFromStoredInputsInTheNewLanguage) {
  Komm("$$$@A$$$ : 00:10");
  Fehler("$$$@B$$$ now", 3);
  language.texts = {{"@A", "Alfa"}, {"@B", "Beta-de"}};
  Fehler(r.ErrorLineInput, r.ErrorLineNumber, /*force=*/true);
  Komm(r.CommLineInput, /*force=*/true);
  EXPECT_EQ("Alfa : 00:10", r.CommLineShown);
  EXPECT_EQ("#3: Beta-de now", r.ErrorLineShown);
  EXPECT_EQ("$$$@A$$$ : 00:10", r.CommLineInput);
}

// Given empty inputs recomposed as after Init, should leave the comm line empty and
// compose "#0: " without asking the language.
TEST_F(StatusLinesTest, EmptyInputsComposeEmptyLines) {
  Fehler(r.ErrorLineInput, r.ErrorLineNumber, true);
  Komm(r.CommLineInput, true);
  EXPECT_EQ("", r.CommLineShown);
  EXPECT_EQ("#0: ", r.ErrorLineShown);
  EXPECT_TRUE(language.fetched.empty());
}

// Given a failing language component, should report once under the lookup's
// context, show prefix and suffix, and count the key as fetched until forced.
TEST_F(StatusLinesTest, FailingLookupIsReportedOnceAndShowsPrefixAndSuffix) {
  Komm("$$$@A$$$");
  ASSERT_EQ("Alpha", r.CommLineShown);
  language.fail = true;

  Komm("Pre $$$@B$$$ post");
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(1001, reports[0].number);
  EXPECT_EQ("language component failed", reports[0].description);
  EXPECT_EQ("Fake", reports[0].source);
  EXPECT_EQ("###U:### ###B:false### ###F:0###Varkelon.Timer_Timer.SetzeKommZeile.HoleIndexText",
            reports[0].text);
  EXPECT_EQ("Pre  post", r.CommLineShown);  // not the old key's text
  EXPECT_EQ("", r.CommLineKeyText);
  EXPECT_EQ("@B", r.CommLineLastKey);

  Komm("Pre $$$@B$$$ post");
  EXPECT_EQ(1u, reports.size());
  EXPECT_EQ(2u, language.fetched.size());

  language.fail = false;
  Komm("Pre $$$@B$$$ post", /*force=*/true);
  EXPECT_EQ("Pre Beta post", r.CommLineShown);
  EXPECT_EQ(1u, reports.size());
}

// Given a failing language component on the error line, should report under the
// error line's lookup context and still compose the number.
TEST_F(StatusLinesTest, FailingLookupOnTheErrorLine) {
  language.fail = true;
  Fehler("$$$@RazoZovuriviz.Status.4$$$", 4);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ("###U:### ###B:false### ###F:0###Varkelon.Timer_Timer.SetzeFehlerZeile.HoleIndexText",
            reports[0].text);
  EXPECT_EQ("#4: ", r.ErrorLineShown);
  EXPECT_EQ("@RazoZovuriviz.Status.4", r.ErrorLineLastKey);
}

// Given no language selector, should report error 91 for a key with "@" and still
// pass other keys through.
TEST_F(StatusLinesTest, MissingLanguageIsErrorNinetyOne) {
  EXPECT_EQ("", HoleIndexText("@A", "Ctx", nullptr));
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(err::kObjectNotSet, reports[0].number);
  EXPECT_EQ("###U:### ###B:false### ###F:0###Ctx.HoleIndexText", reports[0].text);

  EXPECT_EQ("Ready", HoleIndexText("Ready", "Ctx", nullptr));
  EXPECT_EQ(1u, reports.size());

  SetzeKommZeile("a $$$@A$$$ b", now, -1, false, r, kCtx, nullptr);
  EXPECT_EQ("a  b", r.CommLineShown);
  EXPECT_EQ(2u, reports.size());
}

// Given keys with "@" anywhere, should ask the language; others come back unchanged.
TEST_F(StatusLinesTest, HoleIndexTextAsksTheLanguageOnlyForKeysWithAt) {
  EXPECT_EQ("Alpha", HoleIndexText("@A", kCtx, &language));
  EXPECT_EQ("[x@y]", HoleIndexText("x@y", kCtx, &language));
  EXPECT_EQ("", HoleIndexText("", kCtx, &language));
  EXPECT_EQ("Ready", HoleIndexText("Ready", kCtx, &language));
  EXPECT_EQ(std::vector<std::string>({"@A", "x@y"}), language.fetched);
  EXPECT_TRUE(reports.empty());
}

struct TimeCase {
  double seconds;
  const char* text;
};

const TimeCase kTimeCases[] = {
    {0, "00:00"},
    {5, "00:05"},
    {59.99, "00:59"},
    {60, "01:00"},
    {75, "01:15"},
    {299.7, "04:59"},
    {600, "10:00"},
    {6000, "100:00"},
    {32767, "546:07"},
    // Beyond the 16-bit minutes: the true minutes, no overflow.
    {32820, "547:00"},
    {1966080, "32768:00"},
    {1e12, "16666666666:40"},
    // Negative: the size with a sign.
    {-75, "-01:15"},
    {-59.99, "-00:59"},
    {-0.5, "00:00"},
    {-0.0, "00:00"},
};

// Given numbers of seconds, should give minutes and seconds with two digits at least.
TEST_F(StatusLinesTest, ZeitStringFormatsMinutesAndSeconds) {
  for (const TimeCase& c : kTimeCases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(c.text, ZeitString(c.seconds, kCtx));
  }
  EXPECT_TRUE(reports.empty());
}

// Given a number that is no finite count of whole seconds, should report overflow
// and give "00:00" without crashing.
TEST_F(StatusLinesTest, ZeitStringReportsNonFiniteInputAsOverflow) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), 1e300, -1e300};
  for (double seconds : bad) {
    SCOPED_TRACE(seconds);
    reports.clear();
    EXPECT_EQ("00:00", ZeitString(seconds, "Ctx"));
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(err::kOverflow, reports[0].number);
    EXPECT_EQ("###U:### ###B:false### ###F:0###Ctx.ZeitString", reports[0].text);
  }
}

// These depend on the log writer (SchreibeLogZeile): they read the log file back.
class StatusLinesLogTest : public StatusLinesTest {
 protected:
  void SetUp() override {
    StatusLinesTest::SetUp();
    r.LogfileName = dir.File("Varkelon.log");
    r.LogfileSize = 100;
    r.LogFileButton = &button;
  }

  // Kind and text of each log line "kind; date; time; text".
  std::vector<std::pair<std::string, std::string>> Logged() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& line : test::ReadLines(r.LogfileName)) {
      size_t a = line.find("; ");
      size_t b = a == std::string::npos ? a : line.find("; ", a + 2);
      size_t c = b == std::string::npos ? b : line.find("; ", b + 2);
      if (c == std::string::npos) {
        out.push_back({"?", line});
      } else {
        out.push_back({line.substr(0, a), line.substr(c + 2)});
      }
    }
    return out;
  }

  FakeButton button;
};

struct LogCase {
  int16_t level;
  int16_t logfile_level;
  bool logged;
};

// Given line levels and log levels, should log a comm line with kind "K" when the log
// level is at least the larger of its level and 1, and never a count-down.
TEST_F(StatusLinesLogTest, CommLineIsLoggedByLevel) {
  const LogCase cases[] = {{-1, 3, false}, {0, 0, false}, {0, 1, true}, {1, 0, false},
                           {1, 1, true},   {2, 1, false}, {2, 2, true}, {3, 3, true},
                           {2, 3, true},   {-1, 0, false}};
  for (const LogCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << ", LogfileLevel " << c.logfile_level);
    std::filesystem::remove(r.LogfileName);
    r.LogfileLevel = c.logfile_level;
    Komm("$$$@A$$$ shown", false, c.level);
    using Lines = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(c.logged ? Lines({{"K", "Alpha shown"}}) : Lines(), Logged());
  }
  EXPECT_EQ(kColourButtonGrey, button.back);
}

// Given line levels and log levels, should log an error line with kind "E" when the
// log level is not below its level, and then the log-file button turns red.
TEST_F(StatusLinesLogTest, ErrorLineIsLoggedByLevelAndTurnsTheButtonRed) {
  const LogCase cases[] = {{-1, 3, false}, {0, 0, true}, {1, 0, false}, {1, 1, true}, {0, 3, true}};
  for (const LogCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << ", LogfileLevel " << c.logfile_level);
    std::filesystem::remove(r.LogfileName);
    button.back = kColourButtonGrey;
    r.LogfileLevel = c.logfile_level;
    Fehler("$$$@RazoZovuriviz.Status.4$$$", 4, false, c.level);
    using Lines = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(c.logged ? Lines({{"E", "#4: No connection"}}) : Lines(), Logged());
    EXPECT_EQ(c.logged ? kColourButtonRed : kColourButtonGrey, button.back);
  }
}

// Given a count-down with a key, should show the key's text, the suffix and the
// count-down, and log nothing.
TEST_F(StatusLinesLogTest, CountDownIsShownButNotLogged) {
  r.LogfileLevel = 3;
  Komm("$$$@RazoZovuriviz.System.11$$$ : " + ZeitString(118, kCtx), false, -1);
  EXPECT_EQ("Starting : 01:58", r.CommLineShown);
  EXPECT_FALSE(std::filesystem::exists(r.LogfileName));
}

}  // namespace
}  // namespace vk
