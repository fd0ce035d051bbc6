/*
 * Condenses station states, connection notices and an alarm flood into one text and a worst class.
 * Stations are grouped by state word and the groups sorted worst first; that order serves both the
 * text and the choice of the worst class.
 */
#include "runtime/state_summary.h"

#include <algorithm>

namespace vk::runtime {

namespace {

// A lower rank is a worse state and sorts earlier.
int Rank(StateClass c) {
  switch (c) {
    case StateClass::Fault:
      return 0;
    case StateClass::Connecting:
      return 1;
    case StateClass::Starting:
      return 2;
    case StateClass::InOrder:
      break;
  }
  return 3;
}

}  // namespace

StateSummary SummariseStates(const std::vector<StationState>& started,
                             const std::vector<std::string>& notices,
                             const std::optional<AlarmFlood>& flood, bool no_stations,
                             const Languages& languages) {
  // Per state word, the count and the names.
  struct Group {
    StateClass kind;
    int16_t code;
    std::string word;
    std::vector<std::string> names;
  };
  std::vector<Group> groups;
  for (const StationState& s : started) {
    const std::string word = StateWord(s.status_code, languages);
    // Codes whose words read the same share a group, which keeps the class and code of the first
    // station met.
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.word == word; });
    if (it == groups.end()) {
      // insert returns an iterator to the new element, valid even when the vector has reallocated.
      it = groups.insert(groups.end(), {ClassOf(s.status_code), s.status_code, word, {}});
    }
    it->names.push_back(s.label);
  }
  // Codes 3, 53, 1, 4 come out as 4, 53, 1, 3: faults by code, then connecting, then in order.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    return Rank(a.kind) != Rank(b.kind) ? Rank(a.kind) < Rank(b.kind) : a.code < b.code;
  });
  StateSummary summary;
  auto add = [&summary](const std::string& part) {
    if (!summary.text.empty()) summary.text += "  \xC2\xB7  ";  // a middle dot
    summary.text += part;
  };
  // A connection that is down concerns every station: it comes first, then a flood.
  for (const std::string& n : notices) add(n);
  if (flood) add(FloodText(*flood, languages));
  for (const Group& g : groups) {
    std::string part = g.word + ": " + std::to_string(g.names.size());
    if (g.kind != StateClass::InOrder) {
      std::string names;
      for (const std::string& n : g.names) names += (names.empty() ? "" : ", ") + n;
      part += " (" + names + ")";
    }
    add(part);
  }
  // The front group is the worst only because of the sort above. A flood affects neither this
  // class nor `shown`.
  summary.worst = !notices.empty() ? StateClass::Fault
                  : groups.empty() ? StateClass::Starting
                                   : groups.front().kind;
  summary.shown = !groups.empty() || no_stations || !notices.empty();
  return summary;
}

}  // namespace vk::runtime
