/*
 * Keeps one heap-allocated alarm watch for each Watch call and finds a station's label again by
 * the address of its control or by the log file name that control holds at the moment.
 */
#include "runtime/station_watches.h"

#include <algorithm>

#include "control/stamp.h"

namespace vk::runtime {

StationAlarm& StationWatches::Watch(const stations::StationOption& station, const Stamp& stamp) {
  // Each watch has its own allocation, so the returned reference stays valid while the vector
  // grows, until Unwatch or UnwatchAll.
  watches_.push_back(
      std::make_unique<StationAlarm>(alarms_, languages_, stations::StationLabel(station), stamp));
  return *watches_.back();
}

void StationWatches::Unwatch(const Stamp& stamp) {
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                [&](const auto& w) { return &w->stamp() == &stamp; }),
                 watches_.end());
}

std::string StationWatches::StationOf(const Stamp* stamp) const {
  for (const auto& w : watches_) {
    if (&w->stamp() == stamp) return w->station();
  }
  return "";
}

std::string StationWatches::StationOfLog(const std::string& path) const {
  std::string station;
  for (const auto& w : watches_) {
    // No early exit: when two watched stations share a log file, the one watched last wins.
    if (w->stamp().InterfaceState.LogfileName == path) station = w->station();
  }
  return station;
}

}  // namespace vk::runtime
