/*
 * Finds the advice shown for an alarm by trying text keys from the most specific to the most
 * general. ResponseKeys lists the candidates from the alarm's fields, and ResponseText returns the
 * first one the language files have a text for.
 */
#include "runtime/alarm_responses.h"

#include <cstdio>

#include "runtime/alarm_keeper.h"
#include "runtime/station_alarm.h"

namespace vk::runtime {

namespace {

const char kPrefix[] = "@Varkelon.Response.";

std::string Number(double number) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", number);
  return text;
}

}  // namespace

std::vector<std::string> ResponseKeys(const Alarm& alarm) {
  const std::string prefix = kPrefix;
  std::vector<std::string> keys;
  // The raiser's own key goes first and so wins over those derived from the kind.
  if (!alarm.response.empty()) keys.push_back(alarm.response);
  switch (alarm.kind) {
    case AlarmKind::Connection:
      if (alarm.cause == AlarmKeeper::kPlcCause) keys.push_back(prefix + "Plc");
      if (alarm.cause == AlarmKeeper::kBrokerCause) keys.push_back(prefix + "Broker");
      keys.push_back(prefix + "Connection");
      break;
    case AlarmKind::Station:
      if (alarm.cause == StationAlarm::kCause) {
        // A status of 5 gives "@Varkelon.Response.Status.5", with the general station key behind
        // it.
        keys.push_back(prefix + "Status." + Number(alarm.number));
      } else {
        keys.push_back(prefix + "Station." + alarm.cause);
      }
      keys.push_back(prefix + "Station");
      break;
    case AlarmKind::RunTime:
      keys.push_back(prefix + "RunTime." + alarm.source);
      keys.push_back(prefix + "RunTime");
      break;
    case AlarmKind::Program:
      keys.push_back(prefix + "Program");
      break;
  }
  return keys;
}

std::string ResponseText(const Alarm& alarm, const Languages& languages) {
  for (const std::string& key : ResponseKeys(alarm)) {
    const std::string text = languages.Text(key);
    // Getting the key itself back means it has no text, so the next is tried.
    if (text != key) return text;
  }
  return "";
}

}  // namespace vk::runtime
