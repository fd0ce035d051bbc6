/*
 * Keeps a status watch and a waiting watch for each watched control, in two lists that Watch and
 * Unwatch change together. Controls are recognised by address, so a copy of one would not be
 * found.
 */
#include "runtime/station_watches.h"

#include <algorithm>

#include "control/stamp.h"

namespace vk::runtime {

StationAlarm& StationWatches::Watch(const stations::StationOption& station, const Stamp& stamp) {
  const std::string label = stations::StationLabel(station);
  waiting_.push_back(std::make_unique<StationWaiting>(alarms_, languages_, label, stamp));
  // Held by pointer, so the returned reference stays valid while the list grows, until the station
  // is unwatched.
  watches_.push_back(std::make_unique<StationAlarm>(alarms_, languages_, label, stamp));
  return *watches_.back();
}

void StationWatches::Unwatch(const Stamp& stamp) {
  auto of = [&](const auto& w) { return &w->stamp() == &stamp; };
  watches_.erase(std::remove_if(watches_.begin(), watches_.end(), of), watches_.end());
  waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), of), waiting_.end());
}

void StationWatches::CheckWaiting(double now) {
  for (const auto& w : waiting_) w->Check(now);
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
    // The search goes on after a match: when two stations share a log path, the later one is
    // named.
    if (w->stamp().InterfaceState.LogfileName == path) station = w->station();
  }
  return station;
}

}  // namespace vk::runtime
