/*
 * Keeps the last known picture of each host from broker messages and turns it into the plant
 * page's JSON. Received splits the topic into host id and kind, parses the payload and passes it
 * to TakeState, TakeSummary or TakeAlarm, which check the form before they change the host's data.
 * PageJson reads that store and ClassOf reduces each host to one word. The checks matter later on:
 * ClassOf indexes summary fields without asking whether they exist.
 */
#include "plant_view.h"

#include <ctime>

#include "platform/mqtt/topics.h"
#include "runtime/state_words.h"

namespace vk::plant {

namespace {

using nlohmann::json;

bool IsText(const json& j, const char* key) { return j.contains(key) && j[key].is_string(); }
bool IsCount(const json& j, const char* key) {
  // An unsigned value above the int64_t range, such as 9223372036854775808, turns negative in this
  // conversion and is refused.
  return j.contains(key) && j[key].is_number_integer() && j[key].get<int64_t>() >= 0;
}

/// The stations of a summary's list, each {station, name, status_code, state}; false
/// when one is not of that form.
bool Stations(const json& list, json& out) {
  // On false `out` may hold the entries before the bad one, so the caller has to drop it.
  if (!list.is_array()) return false;
  out = json::array();
  for (const json& s : list) {
    if (!s.is_object() || !IsText(s, "station") || !IsText(s, "name") ||
        !s.contains("status_code") || !s["status_code"].is_number_integer()) {
      return false;
    }
    int64_t code = s["status_code"].get<int64_t>();
    // ClassOf narrows the code to int16_t; without this limit 65536 would arrive there as 0.
    if (code < -32768 || code > 32767) return false;
    out.push_back({{"station", s["station"]},
                   {"name", s["name"]},
                   {"status_code", code},
                   {"state", IsText(s, "state") ? s["state"] : json("")}});
  }
  return true;
}

/// A local DateTime of milliseconds since 1970-01-01 UTC.
DateTime FromUnixMs(int64_t ms) {
  // Milliseconds are cut off, so 1999 becomes second 1. The tm fields count years from 1900 and
  // months from 0, hence the two additions below.
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (localtime_r(&seconds, &tm) == nullptr) return 0;
  return FromCivil(
      {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec});
}

}  // namespace

PlantView::PlantView(std::string prefix) : prefix_(std::move(prefix)) {}

std::vector<std::string> PlantView::Filters() const {
  // The prefix "varkelon" gives "varkelon/host/+/STATE", an empty one "host/+/STATE" without a
  // leading slash. "+" matches exactly one topic level, the host id.
  const std::string base = (prefix_.empty() ? "" : prefix_ + "/") + "host/+/";
  return {base + "STATE", base + "summary", base + "alarms"};
}

// Finds the host or makes it; null when the limit is reached, while hosts already known are still
// found. The pointer stays valid when others are added, as std::map does not move its elements.
PlantView::Host* PlantView::HostFor(const std::string& id) {
  auto it = hosts_.find(id);
  if (it != hosts_.end()) return &it->second;
  if (hosts_.size() >= kMaxHosts) return nullptr;
  return &hosts_[id];
}

bool PlantView::Received(const std::string& topic, const std::string& payload, DateTime now) {
  const std::string head = (prefix_.empty() ? "" : prefix_ + "/") + "host/";
  // With the prefix "varkelon", "varkelon/host/a1/summary" leaves "a1/summary", so the id is "a1"
  // and the kind "summary". A foreign topic or one without a second part leaves both empty and is
  // refused below; "a1/x/summary" gives the kind "x/summary" and is refused as well.
  const std::string rest = topic.rfind(head, 0) == 0 ? topic.substr(head.size()) : "";
  const size_t slash = rest.find('/');
  const std::string id = slash == std::string::npos ? "" : rest.substr(0, slash);
  const std::string kind = id.empty() ? "" : rest.substr(slash + 1);
  // The id comes from a topic anyone on the plant broker may write: one that cannot name
  // a host (not UTF-8, say) would break the page's JSON.
  if ((kind != "STATE" && kind != "summary" && kind != "alarms") ||
      !mqtt::HostIdFault(id).empty()) {
    ++refused_;
    return false;
  }
  json j;
  // Parsing does not throw here: malformed text gives a discarded value and an oversized payload
  // leaves `j` null. Neither is an object, so both end in the refusal below.
  if (payload.size() <= kMaxPayloadBytes) j = json::parse(payload, nullptr, false);
  Host* host = j.is_object() ? HostFor(id) : nullptr;
  bool taken = host != nullptr && (kind == "STATE"     ? TakeState(*host, j, now)
                                   : kind == "summary" ? TakeSummary(*host, j)
                                                       : TakeAlarm(*host, j));
  if (!taken) {
    ++refused_;
    return false;
  }
  host->heard = now;
  return true;
}

bool PlantView::TakeState(Host& host, const json& j, DateTime now) {
  if (!j.contains("online") || !j["online"].is_boolean() || !IsCount(j, "timestamp")) return false;
  // Only an older timestamp is passed over; an equal one counts. After online with 2000, an
  // offline with 1000 changes nothing, but an offline with 2000 ends that connection. The late
  // message still returns true, so it updates `heard` and is not counted as refused.
  const int64_t timestamp = j["timestamp"].get<int64_t>();
  // A late will of an earlier connection says nothing of the newer one.
  if (timestamp < host.state_timestamp) return true;
  host.state = j["online"].get<bool>() ? Host::State::Online : Host::State::Offline;
  host.state_timestamp = timestamp;
  // The arrival time is kept because an offline message carries the timestamp of its connection,
  // not of the loss; PageJson shows this one for offline hosts.
  host.state_at = now;
  return true;
}

// Builds a new summary from the known fields and stores it only after all required ones have
// passed, so a refused message leaves the previous summary whole.
bool PlantView::TakeSummary(Host& host, const json& j) {
  json in_order, not_in_order;
  if (!IsText(j, "version") || !IsText(j, "since") || !IsCount(j, "stations") ||
      !j.contains("in_order") || !Stations(j["in_order"], in_order) ||
      !j.contains("not_in_order") || !Stations(j["not_in_order"], not_in_order) ||
      !j.contains("alarms") || !j["alarms"].is_object() || !IsCount(j["alarms"], "high") ||
      !IsCount(j["alarms"], "medium") || !IsCount(j["alarms"], "low")) {
    return false;
  }
  // A summary without "links_down" gets an empty list, so that ClassOf can read the key in every
  // stored summary. A list that is present but malformed refuses the message.
  json links = json::array();
  if (j.contains("links_down")) {
    if (!j["links_down"].is_array()) return false;
    for (const json& l : j["links_down"]) {
      if (!l.is_object() || !IsText(l, "link") || !IsText(l, "cause") || !IsText(l, "since")) {
        return false;
      }
      links.push_back({{"link", l["link"]}, {"cause", l["cause"]}, {"since", l["since"]}});
    }
  }
  json s = {{"version", j["version"]},
            {"since", j["since"]},
            {"stations", j["stations"]},
            {"in_order", std::move(in_order)},
            {"not_in_order", std::move(not_in_order)},
            {"alarms",
             {{"high", j["alarms"]["high"]},
              {"medium", j["alarms"]["medium"]},
              {"low", j["alarms"]["low"]}}},
            {"links_down", std::move(links)}};
  // Flood and role are optional: in another form they are left out and the summary is still taken.
  if (j.contains("flood") && j["flood"].is_object() && IsCount(j["flood"], "count") &&
      IsCount(j["flood"], "minutes")) {
    s["flood"] = {{"count", j["flood"]["count"]}, {"minutes", j["flood"]["minutes"]}};
  }
  if (IsText(j, "role")) s["role"] = j["role"];
  host.summary = std::move(s);
  return true;
}

bool PlantView::TakeAlarm(Host& host, const json& j) {
  for (const char* key : {"time", "station", "cause", "event", "severity"}) {
    if (!IsText(j, key)) return false;
  }
  host.alarms.push_front({{"time", j["time"]},
                          {"station", j["station"]},
                          {"cause", j["cause"]},
                          {"event", j["event"]},
                          {"severity", j["severity"]}});
  // One record comes in per call, so removing one is enough: the sixth drops the oldest of five.
  if (host.alarms.size() > kRecentAlarms) host.alarms.pop_back();
  return true;
}

// The order of the tests is the ranking. Offline goes first because the last summary of a lost
// host is out of date; a host with a summary but no STATE yet is judged by its summary.
const char* PlantView::ClassOf(const Host& host) {
  if (host.state == Host::State::Offline) return "gone";
  if (host.summary.is_null()) return "unknown";
  if (!host.summary["links_down"].empty()) return "fault";
  // Only remembered, not returned, since a later station in the list may still be a fault.
  bool connecting = false;
  for (const json& s : host.summary["not_in_order"]) {
    switch (runtime::ClassOf(static_cast<int16_t>(s["status_code"].get<int64_t>()))) {
      case runtime::StateClass::Fault:
        return "fault";
      case runtime::StateClass::InOrder:
        break;
      default:
        connecting = true;
    }
  }
  return connecting ? "connecting" : "in_order";
}

// The counts do not have to add up to "hosts": connecting and unknown hosts appear only in that
// total.
json PlantView::PageJson() const {
  json hosts = json::array();
  size_t in_order = 0, gone = 0, faults = 0;
  for (const auto& [id, h] : hosts_) {
    const char* kind = ClassOf(h);
    in_order += std::string(kind) == "in_order";
    gone += std::string(kind) == "gone";
    faults += std::string(kind) == "fault";
    const char* state = h.state == Host::State::Online    ? "online"
                        : h.state == Host::State::Offline ? "offline"
                                                          : "unknown";
    std::string since;
    if (h.state == Host::State::Online) since = TimeText(FromUnixMs(h.state_timestamp));
    if (h.state == Host::State::Offline) since = TimeText(h.state_at);
    json entry = {{"host", id},           {"state", state},
                  {"state_since", since}, {"heard", TimeText(h.heard)},
                  {"class", kind},        {"alarms", json(h.alarms)}};
    // The key is left out rather than sent as null; the page then shows its text for a missing
    // summary.
    if (!h.summary.is_null()) entry["summary"] = h.summary;
    hosts.push_back(std::move(entry));
  }
  return {{"hosts", std::move(hosts)},
          {"counts",
           {{"hosts", hosts_.size()}, {"in_order", in_order}, {"gone", gone}, {"faults", faults}}},
          {"refused", refused_}};
}

// Looks up each text in the current language under the short name that the page's script asks for.
// A name changed here but not there makes the page fall back to its built-in English text.
json PlantWords(const Languages& languages) {
  static const struct {
    const char* name;
    const char* key;
  } kWords[] = {
      {"title", "@Varkelon.Plant.Title"},
      {"waiting", "@Varkelon.Plant.Waiting"},
      {"lines_one", "@Varkelon.Plant.OneLine"},
      {"lines", "@Varkelon.Plant.Lines"},
      {"not_in_order", "@Varkelon.Plant.NotInOrder"},
      {"offline", "@Varkelon.Plant.Offline"},
      {"no_state", "@Varkelon.Plant.NoState"},
      {"no_summary", "@Varkelon.Plant.NoSummary"},
      {"alarms_count", "@Varkelon.Plant.AlarmCount"},
      {"running", "@Varkelon.Plant.Running"},
      {"link_down", "@Varkelon.Plant.LinkDown"},
      {"broker_down", "@Varkelon.Plant.BrokerDown"},
      {"no_hosts", "@Varkelon.Plant.NoHosts"},
      {"recent", "@Varkelon.Plant.Recent"},
      {"online", "@Varkelon.Plant.Online"},
      {"gone", "@Varkelon.Plant.Gone"},
      {"heard", "@Varkelon.Plant.Heard"},
      {"updated", "@Varkelon.Page.Updated"},
      {"no_answer", "@Varkelon.Plant.NoAnswer"},
      {"status_code", "@Varkelon.Page.StatusCode"},
      {"summary_one", "@Varkelon.Page.OneStation"},
      {"summary", "@Varkelon.Page.Stations"},
      {"time", "@Varkelon.Alarm.Column.Time"},
      {"station", "@Varkelon.Alarm.Column.Station"},
      {"cause", "@Varkelon.Alarm.Column.Cause"},
  };
  json words = {{"lang", languages.current()}};
  for (const auto& w : kWords) words[w.name] = languages.Text(w.key);
  return words;
}

}  // namespace vk::plant
