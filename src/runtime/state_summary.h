#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/language/languages.h"
#include "runtime/alarm_list.h"
#include "runtime/state_words.h"

namespace vk::runtime {

/// A started station as the summary counts it: its label ("M1:1") and the status
/// code its control keeps in the PLC.
struct StationState {
  std::string label;
  int16_t status_code = 0;
};

/// What a host's header says of all its stations at once, so that a station out of
/// view still raises the alarm.
struct StateSummary {
  /// The parts, a middle dot between them: every connection that is down, then an
  /// alarm flood, then per state word the count of its stations, faults first (by
  /// code), then connecting, starting and in order last, each but in order with the
  /// stations' labels: "no server: 2 (M1:1, M1:2)  ·  in order: 3".
  std::string text;
  /// The worst state, for the colour: a fault while a connection is down, starting
  /// while no station is started.
  StateClass worst = StateClass::Starting;
  /// Whether there is anything to show: a station started, a connection down, or no
  /// stations at all (an empty panel says so).
  bool shown = false;
};

/// The summary of `started` (the stations whose Init is done, in their order), with
/// the connection notices (ConnectionNotices) and the flood of the alarm list.
/// `no_stations`: the host runs none at all.
StateSummary SummariseStates(const std::vector<StationState>& started,
                             const std::vector<std::string>& notices,
                             const std::optional<AlarmFlood>& flood, bool no_stations,
                             const Languages& languages);

}  // namespace vk::runtime
