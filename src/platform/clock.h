#pragma once

#include <cstdint>
#include <string>

namespace vk {

/// A local date and time as the original host keeps it: days since 1899-12-30 as a
/// double, the time of day in the fraction. A bare time of day has day part 0.
using DateTime = double;

/// Broken-down local time.
struct CivilTime {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0;
};

CivilTime ToCivil(DateTime t);
DateTime FromCivil(const CivilTime& c);
/// The time-of-day part (what the original's `Time` gives).
DateTime TimeOfDay(DateTime t);

/// "HH:MM:SS", 24-hour clock: the time of day as text in status-line texts.
std::string TimeText(DateTime t);
/// "dd:mm:yyyy" and "hh:mm:ss": the date and time fields of a log line.
std::string LogDateText(DateTime t);
std::string LogTimeText(DateTime t);
/// The locale's short-date and long-time forms (strftime %x and %X under LC_TIME).
std::string ShortDateText(DateTime t);
std::string LongTimeText(DateTime t);
/// The default date-time text form: a bare time shows the long time alone, a bare
/// date the short date alone, otherwise date, a blank, time.
std::string DateTimeText(DateTime t);
/// Milliseconds since 1970-01-01 UTC of a local date and time (0 when it has none).
int64_t UnixMs(DateTime t);

/// Interface for the current local date and time. Abstract so tests fix the time.
/// The real implementation is SystemClock.
struct Clock {
  virtual ~Clock() = default;
  virtual DateTime Now() = 0;
};

struct SystemClock : Clock {
  DateTime Now() override;
};

}  // namespace vk
