#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vk {
namespace {

bool SameCivil(const CivilTime& a, const CivilTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

std::string Show(const CivilTime& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

// Given known dates, FromCivil should give the host's day numbers.
TEST(ClockTest, DayNumbersOfTheHost) {
  static const struct {
    CivilTime c;
    double days;
  } cases[] = {
      {{1899, 12, 30}, 0},
      {{1899, 12, 31}, 1},
      {{1900, 1, 1}, 2},
      {{1899, 12, 29}, -1},
      {{1970, 1, 1}, 25569},
      {{2000, 1, 1}, 36526},
      {{2000, 1, 1, 12, 0, 0}, 36526.5},
      {{2000, 1, 1, 6, 0, 0}, 36526.25},
      {{100, 1, 1}, -657434},
      {{9999, 12, 31}, 2958465},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.days, FromCivil(c.c)) << Show(c.c);
}

// Given civil times across leap days, centuries and the day's edges, ToCivil should read
// back exactly what FromCivil made.
TEST(ClockTest, CivilRoundTrips) {
  const CivilTime cases[] = {
      {2026, 12, 18, 21, 22, 5},  {2000, 2, 29, 0, 0, 0},     {1900, 2, 28, 23, 59, 59},
      {1900, 3, 1, 0, 0, 1},      {2024, 2, 29, 12, 0, 0},    {2100, 3, 1, 0, 0, 0},
      {1899, 12, 30, 0, 0, 0},    {1899, 12, 30, 23, 59, 59}, {100, 1, 1, 0, 0, 0},
      {9999, 12, 31, 23, 59, 59}, {2038, 1, 19, 3, 14, 8},
  };
  for (const CivilTime& c : cases) {
    EXPECT_TRUE(SameCivil(c, ToCivil(FromCivil(c))))
        << Show(c) << " -> " << Show(ToCivil(FromCivil(c)));
  }
}

// Given every second of a day, the time of day should survive its fraction form.
TEST(ClockTest, EverySecondOfADayRoundTrips) {
  for (int s = 0; s < 86400; ++s) {
    CivilTime c{2026, 12, 18, s / 3600, s / 60 % 60, s % 60};
    ASSERT_TRUE(SameCivil(c, ToCivil(FromCivil(c)))) << Show(c);
  }
}

// Given fractions of a second, ToCivil should round to the nearest whole second.
TEST(ClockTest, RoundsToTheNearestSecond) {
  DateTime t = FromCivil({2026, 12, 18, 23, 59, 59});
  EXPECT_EQ("23:59:59", TimeText(t + 0.4 / 86400));
  EXPECT_EQ("00:00:00", TimeText(t + 0.6 / 86400));
  EXPECT_EQ("19:12:2026", LogDateText(t + 0.6 / 86400));
}

// Given times of day, the text forms should be two-digit fields on a 24-hour clock.
TEST(ClockTest, TimeAndLogDateTexts) {
  static const struct {
    CivilTime c;
    const char* time;
    const char* date;
  } cases[] = {
      {{2026, 12, 18, 21, 22, 5}, "21:22:05", "18:12:2026"},
      {{2026, 1, 2, 0, 0, 0}, "00:00:00", "02:01:2026"},
      {{2000, 2, 29, 9, 5, 7}, "09:05:07", "29:02:2000"},
      {{1899, 12, 30, 12, 0, 0}, "12:00:00", "30:12:1899"},
  };
  for (const auto& c : cases) {
    DateTime t = FromCivil(c.c);
    EXPECT_EQ(c.time, TimeText(t)) << Show(c.c);
    EXPECT_EQ(c.time, LogTimeText(t)) << Show(c.c);
    EXPECT_EQ(c.date, LogDateText(t)) << Show(c.c);
  }
}

// Given a date with a time, TimeOfDay should keep only the fraction.
TEST(ClockTest, TimeOfDayDropsTheDate) {
  EXPECT_DOUBLE_EQ(0.25, TimeOfDay(FromCivil({2026, 12, 18, 6, 0, 0})));
  EXPECT_DOUBLE_EQ(0.0, TimeOfDay(FromCivil({2026, 12, 18})));
  EXPECT_EQ("21:22:05", TimeText(TimeOfDay(FromCivil({2026, 12, 18, 21, 22, 5}))));
}

// Given a bare time, a bare date and both (C locale), DateTimeText should show only what
// the value holds.
TEST(ClockTest, DateTimeTextShowsWhatTheValueHolds) {
  EXPECT_EQ("21:22:05", DateTimeText(FromCivil({1899, 12, 30, 21, 22, 5})));
  EXPECT_EQ("00:00:00", DateTimeText(0));
  EXPECT_EQ("12/18/26", DateTimeText(FromCivil({2026, 12, 18})));
  EXPECT_EQ("12/18/26 21:22:05", DateTimeText(FromCivil({2026, 12, 18, 21, 22, 5})));
}

// Given values outside the host's date range or no number at all, ToCivil should hold to
// the range instead of overflowing its integers.
TEST(ClockTest, OutOfRangeValuesStayInTheDateRange) {
  EXPECT_EQ("9999-12-31 23:59:59", Show(ToCivil(1e300)));
  EXPECT_EQ("9999-12-31 23:59:59", Show(ToCivil(std::numeric_limits<double>::infinity())));
  EXPECT_EQ("0100-01-01 00:00:00", Show(ToCivil(-1e300)));
  EXPECT_EQ("1899-12-30 00:00:00", Show(ToCivil(std::nan(""))));
  EXPECT_EQ("00:00:00", TimeText(std::nan("")));
}

// Given the system clock, Now should fall in the host's date range and after 2020.
TEST(ClockTest, SystemClockGivesThePresent) {
  SystemClock clock;
  DateTime now = clock.Now();
  EXPECT_GT(now, FromCivil({2020, 1, 1}));
  EXPECT_LT(now, FromCivil({9999, 12, 31}));
}

}  // namespace
}  // namespace vk
