/*
 * Turns dates held as a day count with a fraction into calendar fields, text and Unix
 * milliseconds, and reads the current local time. Text, time-of-day and Unix conversions pass
 * through ToCivil, directly or via ToTm, so they share its range limit and rounding to whole
 * seconds. SystemClock::Now goes the other way, packing the system's local fields with FromCivil.
 * The only state kept between calls is Now's cached second, held per thread.
 */
#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>

namespace vk {

namespace {

// Days from 1970-01-01 for a proleptic Gregorian civil date (H. Hinnant's algorithm).
long DaysFromCivil(long y, unsigned m, unsigned d) {
  // January and February count to the previous year, which puts the leap day last. 1970-01-01
  // becomes year 1969, era 4, yoe 369, doy 306, and the result is 0.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

void CivilFromDays(long z, int& y, int& m, int& d) {
  z += 719468;
  // Division truncates toward zero, so a negative z is shifted first to make this a floor;
  // otherwise doe would leave 0 to 146096.
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long yy = static_cast<long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

constexpr long kEpochOffset = 25569;  // 1970-01-01 as days since 1899-12-30

std::tm ToTm(DateTime t) {
  CivilTime c = ToCivil(t);
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // Negative lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return tm;
}

std::string Format(DateTime t, const char* fmt) {
  std::tm tm = ToTm(t);
  char buf[128];
  // strftime returns 0 when the text does not fit, which gives an empty string here.
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

int64_t UnixMs(DateTime t) {
  std::tm tm = ToTm(t);
  std::time_t seconds = std::mktime(&tm);
  return seconds == static_cast<std::time_t>(-1) ? 0 : static_cast<int64_t>(seconds) * 1000;
}

CivilTime ToCivil(DateTime t) {
  // The host's date range, 0100-01-01 to 9999-12-31 23:59:59; outside it (or NaN)
  // the conversions below would not fit their integers.
  constexpr double kFirst = -657434.0, kLast = 2958465.0 + 86399.0 / 86400.0;
  // Must precede the clamp, whose comparisons would let NaN through.
  if (std::isnan(t)) t = 0;
  t = std::clamp(t, kFirst, kLast);
  // Whole seconds, rounded, so that 21:22:05 stored as a fraction reads back exactly.
  double total = std::round(t * 86400.0);
  // Floor keeps secs within 0 to 86399 before day 0 too: -0.25 gives day -1 and 64800 seconds,
  // 18:00 on 1899-12-29.
  long days = static_cast<long>(std::floor(total / 86400.0));
  long secs = static_cast<long>(total - static_cast<double>(days) * 86400.0);
  CivilTime c;
  CivilFromDays(days - kEpochOffset, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

DateTime FromCivil(const CivilTime& c) {
  // Fields are not checked: month and day must already be valid. 1970-01-01 12:00 gives 25569.5.
  long days = DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) +
              kEpochOffset;
  return static_cast<double>(days) + (c.hour * 3600 + c.minute * 60 + c.second) / 86400.0;
}

DateTime TimeOfDay(DateTime t) {
  // Rounding can carry into the next day, so half a second before midnight gives 0.
  CivilTime c = ToCivil(t);
  return (c.hour * 3600 + c.minute * 60 + c.second) / 86400.0;
}

std::string TimeText(DateTime t) {
  // Every status line starts with it: two digits each, without a format parser.
  CivilTime c = ToCivil(t);
  std::string text = "00:00:00";
  for (auto [at, n] : {std::pair{0, c.hour}, std::pair{3, c.minute}, std::pair{6, c.second}}) {
    text[static_cast<size_t>(at)] = static_cast<char>('0' + n / 10);
    text[static_cast<size_t>(at) + 1] = static_cast<char>('0' + n % 10);
  }
  return text;
}

std::string LogDateText(DateTime t) {
  CivilTime c = ToCivil(t);
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%04d", c.day, c.month, c.year);
  return buf;
}

std::string LogTimeText(DateTime t) { return TimeText(t); }

std::string ShortDateText(DateTime t) { return Format(t, "%x"); }
std::string LongTimeText(DateTime t) { return Format(t, "%X"); }

std::string DateTimeText(DateTime t) {
  CivilTime c = ToCivil(t);
  bool has_date = !(c.year == 1899 && c.month == 12 && c.day == 30);
  bool has_time = c.hour != 0 || c.minute != 0 || c.second != 0;
  // Tested before the time, so the value 0 shows as midnight, not as a date.
  if (!has_date) return LongTimeText(t);
  if (!has_time) return ShortDateText(t);
  return ShortDateText(t) + " " + LongTimeText(t);
}

DateTime SystemClock::Now() {
  // Asked several times a tick by every station; the local time changes once a second.
  thread_local std::time_t last = -1;
  thread_local DateTime last_value = 0;
  std::time_t now = std::time(nullptr);
  if (now == last) return last_value;
  std::tm tm{};
  localtime_r(&now, &tm);
  CivilTime c{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
  last = now;
  last_value = FromCivil(c);
  return last_value;
}

}  // namespace vk
