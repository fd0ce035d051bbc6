#pragma once

#include <string>
#include <vector>

#include "platform/language/languages.h"
#include "runtime/alarm_list.h"

namespace vk::runtime {

/// The operator's response to an alarm, as alarm management writes it down for each
/// alarm: in a sentence or two what it means for the line, what to check first and
/// whom to call. The texts come from the language files, one key per cause:
///
///   @Varkelon.Response.Plc, @Varkelon.Response.Broker    a connection down
///   @Varkelon.Response.Status.<code>                      a station by its status code
///                                                         (the files give 1, 2, 4, 5
///                                                         and the station errors by a
///                                                         pattern)
///   @Varkelon.Response.Station.<cause>                    a station's other alarms
///   @Varkelon.Response.RunTime.<source>                   a run-time error, by the
///                                                         backend that raised it
///   the alarm's own key (Alarm::response)                 a message of the program
///
/// A cause without a key of its own in the current language gets the one of its kind:
/// @Varkelon.Response.<kind> (Connection, Station, RunTime, Program).
/// The keys tried for `alarm`, the most particular first.
std::vector<std::string> ResponseKeys(const Alarm& alarm);
/// The response in the current language: the first of ResponseKeys the files hold
/// (empty when none of them is there).
std::string ResponseText(const Alarm& alarm, const Languages& languages);

}  // namespace vk::runtime
