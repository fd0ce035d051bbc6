/*
 * Keeps a host's alarms as raises, clears and acknowledgements come in, and turns them into text
 * for operators and metrics. alarms_ owns the alarms by id, while current_ maps kind, station and
 * cause to the id of the one still active or not yet acknowledged. Raise, Clear and Acknowledge
 * change the alarm first, then copy it into the records, then tell the listeners. The free
 * functions only read alarms: they look up words through Languages, group alarms by cause and
 * print metrics. Times are days in a double, and a time of 0 passed in stands for the present
 * moment.
 */
#include "runtime/alarm_list.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/environment.h"
#include "runtime/event_journal.h"
#include "runtime/state_words.h"

namespace vk::runtime {

namespace {

constexpr double kSecondsPerDay = 86400.0;

// Callers resolve 0 once and use the result throughout, so the alarm's times and the record of one
// call agree.
DateTime OrNow(DateTime t) { return t == 0 ? Now() : t; }

}  // namespace

const char* SeverityName(Severity severity) {
  switch (severity) {
    case Severity::High:
      return "high";
    case Severity::Medium:
      return "medium";
    case Severity::Low:
      break;
  }
  return "low";
}

const char* AlarmEventName(AlarmEvent event) {
  switch (event) {
    case AlarmEvent::Raised:
      return "raised";
    case AlarmEvent::Cleared:
      return "cleared";
    case AlarmEvent::Acknowledged:
      break;
  }
  return "acknowledged";
}

// A capacity of 0 becomes 1; with 0, Record would trim away each record as soon as it was added.
AlarmList::AlarmList(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

// at() relies on current_ naming only ids that alarms_ holds: Clear and Acknowledge take an alarm
// out of current_ once it is both cleared and acknowledged, and DropOldest erases no other kind.
// The pointer survives changes to other alarms, since map nodes do not move.
Alarm* AlarmList::FindCurrent(const Key& key) {
  auto it = current_.find(key);
  return it == current_.end() ? nullptr : &alarms_.at(it->second);
}

uint64_t AlarmList::Raise(const Alarm& given, DateTime now) {
  now = OrNow(now);
  const Key key{given.kind, given.station, given.cause};
  Alarm* alarm = FindCurrent(key);
  bool raised = true;
  if (alarm != nullptr) {
    // What it says now; its identity, times and state stay.
    alarm->cause_text = given.cause_text;
    alarm->cause_values = given.cause_values;
    alarm->number = given.number;
    alarm->description = given.description;
    alarm->description_text = given.description_text;
    alarm->description_values = given.description_values;
    alarm->response = given.response;
    alarm->source = given.source;
    alarm->context = given.context;
    alarm->severity = given.severity;
    ++alarm->count;
    alarm->last = now;
    // An active alarm merely repeats, while a cleared one is raised again under its old id. The
    // cleared one has no acknowledgement to reset, because a cleared and acknowledged alarm is no
    // longer in current_.
    raised = !alarm->active;
    if (raised) {
      alarm->active = true;
      alarm->cleared.reset();
      alarm->raised = now;
    }
  } else {
    // The caller's copy may carry an id, times or a state of its own, so these are all set anew
    // here.
    Alarm fresh = given;
    fresh.id = next_id_++;
    fresh.first = fresh.raised = fresh.last = now;
    fresh.count = 1;
    fresh.active = true;
    fresh.cleared.reset();
    fresh.acknowledged.reset();
    fresh.acknowledged_by.clear();
    alarm = &alarms_.emplace(fresh.id, std::move(fresh)).first->second;
    current_[key] = alarm->id;
  }
  const uint64_t id = alarm->id;
  // A repeat stops here and so adds nothing to the flood window, the raise counter or the records.
  if (!raised) {
    Tell(*alarm, Change::Repeated);
    return id;
  }
  // A day has 1440 minutes, so the difference turns into minutes. With raises at minutes 0, 4 and
  // 12, the last one drops the first (12 > 10) and keeps the second (8).
  raises_.push_back(now);
  while (!raises_.empty() && (now - raises_.front()) * 1440 > kFloodMinutes) raises_.pop_front();
  ++raised_per_cause_[alarm->metric_cause];
  Record(AlarmEvent::Raised, *alarm, now);
  Tell(*alarm, Change::Raised);
  // Comes last, so listeners hear of the new alarm before any old one is dropped to make room for
  // it.
  DropOldest();
  return id;
}

void AlarmList::Describe(AlarmKind kind, const std::string& station, const std::string& cause,
                         const std::string& description) {
  Alarm* alarm = FindCurrent({kind, station, cause});
  // An unchanged text returns early, so listeners are not told of a change that is none.
  if (alarm == nullptr || alarm->description == description) return;
  alarm->description = description;
  Tell(*alarm, Change::Described);
}

bool AlarmList::Clear(AlarmKind kind, const std::string& station, const std::string& cause,
                      DateTime now) {
  const Key key{kind, station, cause};
  Alarm* alarm = FindCurrent(key);
  if (alarm == nullptr || !alarm->active) return false;
  now = OrNow(now);
  alarm->active = false;
  alarm->cleared = now;
  // An unacknowledged alarm stays in current_ after clearing, so that a person still sees it and a
  // new raise revives it. Leaving current_ does not destroy it: alarms_ still holds it, and the
  // pointer stays usable below.
  if (alarm->acknowledged) current_.erase(key);
  Record(AlarmEvent::Cleared, *alarm, now);
  Tell(*alarm, Change::Cleared);
  return true;
}

void AlarmList::ClearQuiet(DateTime now) {
  now = OrNow(now);
  // The keys are copied out first, because Clear may erase from current_ and would break a loop
  // running over it.
  std::vector<Key> quiet;
  for (const auto& [key, id] : current_) {
    const Alarm& a = alarms_.at(id);
    // Times are days in a double: a millisecond less is the quiet time all the same.
    if (a.active && a.clears_when_quiet &&
        (now - a.last) * kSecondsPerDay >= kQuietSeconds - 0.001) {
      quiet.push_back(key);
    }
  }
  for (const Key& key : quiet) Clear(std::get<0>(key), std::get<1>(key), std::get<2>(key), now);
}

bool AlarmList::Acknowledge(uint64_t id, const std::string& by, DateTime now) {
  auto it = alarms_.find(id);
  if (it == alarms_.end()) return false;
  Alarm& alarm = it->second;
  // A second acknowledgement is refused, so the first name and time stand.
  if (!alarm.Current() || alarm.acknowledged) return false;
  now = OrNow(now);
  alarm.acknowledged = now;
  alarm.acknowledged_by = by;
  // The mirror of the step in Clear: whichever of clearing and acknowledging comes second takes
  // the alarm off the active list.
  if (!alarm.active) current_.erase({alarm.kind, alarm.station, alarm.cause});
  Record(AlarmEvent::Acknowledged, alarm, now);
  Tell(alarm, Change::Acknowledged);
  return true;
}

size_t AlarmList::AcknowledgeAll(const std::string& by, DateTime now) {
  now = OrNow(now);
  // Acknowledge may erase from current_, so the ids are gathered first. Sorting them puts the
  // records in the order the alarms were first raised, where current_ is ordered by kind, station
  // and cause.
  std::vector<uint64_t> ids;
  for (const auto& [key, id] : current_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  size_t done = 0;
  for (uint64_t id : ids) done += Acknowledge(id, by, now) ? 1 : 0;
  return done;
}

const Alarm* AlarmList::FindActive(AlarmKind kind, const std::string& station,
                                   const std::string& cause) const {
  auto it = current_.find({kind, station, cause});
  if (it == current_.end()) return nullptr;
  const Alarm& a = alarms_.at(it->second);
  // A cleared alarm that awaits its acknowledgement is still in current_ but gives null here.
  return a.active ? &a : nullptr;
}

const Alarm* AlarmList::Find(uint64_t id) const {
  auto it = alarms_.find(id);
  return it == alarms_.end() ? nullptr : &it->second;
}

std::vector<const Alarm*> AlarmList::Current() const {
  std::vector<const Alarm*> list;
  list.reserve(current_.size());
  for (const auto& [key, id] : current_) list.push_back(&alarms_.at(id));
  // Sorted by id, not by the latest raise: an alarm raised again keeps its old place. The pointers
  // are good until DropOldest erases their alarm.
  std::sort(list.begin(), list.end(), [](const Alarm* a, const Alarm* b) { return a->id > b->id; });
  return list;
}

std::vector<const Alarm*> AlarmList::History() const {
  std::vector<const Alarm*> list;
  list.reserve(alarms_.size());
  for (auto it = alarms_.rbegin(); it != alarms_.rend(); ++it) list.push_back(&it->second);
  return list;
}

const Alarm* AlarmList::NewestActive() const {
  const Alarm* newest = nullptr;
  for (const auto& [key, id] : current_) {
    const Alarm& a = alarms_.at(id);
    if (!a.active) continue;
    // Compares the latest raise, so an old alarm raised again can win over one with a higher id.
    // The id decides only between equal times.
    if (newest == nullptr || a.raised > newest->raised ||
        (a.raised == newest->raised && a.id > newest->id)) {
      newest = &a;
    }
  }
  return newest;
}

std::optional<AlarmFlood> AlarmList::Flood(DateTime now) const {
  now = OrNow(now);
  size_t count = 0;
  DateTime earliest = now;
  for (auto it = raises_.rbegin(); it != raises_.rend(); ++it) {
    // Raise trims raises_ only when a new raise comes, so old entries may still be there and the
    // window is checked again for this moment.
    if ((now - *it) * 1440 > kFloodMinutes) break;
    ++count;
    earliest = *it;
  }
  if (count <= kFloodAlarms) return std::nullopt;
  // The span runs from the earliest counted raise to now, rounded up: 90 seconds give 1.5 and so 2
  // minutes. The small subtraction keeps a rounding error just above 2 from becoming 3, and a span
  // near zero reads as 1.
  const int minutes = static_cast<int>(std::ceil((now - earliest) * 1440 - 1e-6));
  return AlarmFlood{count, std::max(minutes, 1)};
}

size_t AlarmList::ActiveCount(Severity severity) const {
  size_t n = 0;
  for (const auto& [key, id] : current_) {
    const Alarm& a = alarms_.at(id);
    n += a.active && a.severity == severity ? 1 : 0;
  }
  return n;
}

void AlarmList::Record(AlarmEvent event, const Alarm& alarm, DateTime now) {
  // Stores a copy of the alarm, so later changes to it, or its being dropped, leave the record as
  // it was.
  records_.push_back({now, event, alarm});
  // Every alarm has at most a raise, a clear and an acknowledgement in a row.
  while (records_.size() > 3 * capacity_) records_.pop_front();
}

void AlarmList::Tell(const Alarm& alarm, Change change) {
  // A listener must not add or remove listeners from within AlarmChanged, as that changes the
  // vector this loop runs over.
  for (Listener* l : listeners_) l->AlarmChanged(alarm, change);
}

void AlarmList::DropOldest() {
  // Only what left the active list goes; an alarm still there stays however old.
  for (auto it = alarms_.begin(); alarms_.size() > capacity_ && it != alarms_.end();) {
    if (it->second.Current()) {
      ++it;
      continue;
    }
    // Told before the erase, while the reference is valid and Find still returns the alarm. With a
    // capacity of 3 and alarms 1 to 4, of which only 1 is current, 2 goes and 1 stays.
    Tell(it->second, Change::Dropped);
    it = alarms_.erase(it);
  }
}

void AlarmList::AddListener(Listener* listener) { listeners_.push_back(listener); }

void AlarmList::RemoveListener(Listener* listener) {
  // Takes out every entry of the listener, and does nothing when it has none.
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

// --- Words -------------------------------------------------------------------

std::string CauseText(const Alarm& alarm, const Languages& languages) {
  // A station's words come from its status number alone; its cause_text is not read.
  if (alarm.kind == AlarmKind::Station) {
    return StateBadge(static_cast<int16_t>(alarm.number), languages);
  }
  if (!alarm.cause_text.empty() && alarm.cause_text[0] == '@') {
    return Words(languages, alarm.cause_text, alarm.cause_values);
  }
  if (alarm.kind == AlarmKind::RunTime) {
    // The backends' errors by their numbers, in the operator's language.
    char number[32];
    std::snprintf(number, sizeof number, "%.0f", alarm.number);
    for (const std::string& key : {"@Varkelon.Error." + alarm.source + "." + number,
                                   std::string("@Varkelon.Error.") + number}) {
      const std::string text = languages.Text(key);
      // A returned text equal to the key counts as no text. For source "MQTT" and number 5,
      // "@Varkelon.Error.MQTT.5" is tried before "@Varkelon.Error.5", and failing both the cause's
      // own text is used.
      if (text != key) return text;
    }
  }
  return alarm.cause_text;
}

std::string DescriptionText(const Alarm& alarm, const Languages& languages) {
  if (alarm.description_text.empty()) return alarm.description;
  std::vector<std::pair<std::string, std::string>> values = alarm.description_values;
  // Added to a copy of the values, so a description text can name {cause} and get it in the same
  // language.
  values.emplace_back("cause", CauseText(alarm, languages));
  return Words(languages, alarm.description_text, values);
}

std::string SourceText(const Alarm& alarm, const Languages& languages) {
  if (!alarm.source.empty() && alarm.source[0] == '@') return languages.Text(alarm.source);
  return alarm.source;
}

std::string StateText(const Alarm& alarm, const Languages& languages) {
  if (alarm.active) {
    return languages.Text(alarm.acknowledged ? "@Varkelon.Alarm.State.ActiveAcknowledged"
                                             : "@Varkelon.Alarm.State.Active");
  }
  return languages.Text(alarm.acknowledged ? "@Varkelon.Alarm.State.ClearedAcknowledged"
                                           : "@Varkelon.Alarm.State.Cleared");
}

std::string AcknowledgedText(const Alarm& alarm, const Languages& languages) {
  if (!alarm.acknowledged) return "";
  return Words(languages, "@Varkelon.Alarm.AcknowledgedBy",
               {{"time", EventTimeText(*alarm.acknowledged)}, {"by", alarm.acknowledged_by}});
}

std::string FloodText(const AlarmFlood& flood, const Languages& languages) {
  return Words(
      languages, flood.minutes == 1 ? "@Varkelon.Alarm.FloodOneMinute" : "@Varkelon.Alarm.Flood",
      {{"count", std::to_string(flood.count)}, {"minutes", std::to_string(flood.minutes)}});
}

std::string AlarmGroup::Sources() const {
  std::string names;
  for (const Alarm* a : alarms) {
    if (a->station.empty()) continue;
    names += (names.empty() ? "" : ", ") + a->station;
  }
  return names;
}

Alarm AlarmGroup::Summary() const {
  // Needs at least one alarm, which holds for the groups GroupByCause makes. The count restarts at
  // 0 because the loop visits the first alarm too.
  Alarm shown = *alarms.front();
  shown.count = 0;
  for (const Alarm* a : alarms) {
    shown.active = shown.active || a->active;
    if (!a->acknowledged) shown.acknowledged.reset();
    shown.count += a->count;
    shown.raised = std::max(shown.raised, a->raised);
    shown.last = std::max(shown.last, a->last);
    if (a->cleared && (!shown.cleared || *a->cleared > *shown.cleared)) shown.cleared = a->cleared;
  }
  // The loop gathers the latest clear, which means nothing while one alarm of the group is still
  // active.
  if (shown.active) shown.cleared.reset();
  return shown;
}

std::vector<AlarmGroup> GroupByCause(const std::vector<const Alarm*>& alarms,
                                     const Languages& languages) {
  std::vector<AlarmGroup> groups;
  // keys and groups run in parallel: the key at an index belongs to the group at the same index.
  // Groups keep the order of their first alarm, so a list given newest first yields groups newest
  // first. The texts in the key are those of the current language.
  std::vector<std::tuple<AlarmKind, double, std::string, std::string>> keys;
  for (const Alarm* a : alarms) {
    auto key =
        std::make_tuple(a->kind, a->number, CauseText(*a, languages), SourceText(*a, languages));
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it == keys.end()) {
      keys.push_back(key);
      groups.emplace_back();
      groups.back().alarms.push_back(a);
    } else {
      groups[static_cast<size_t>(it - keys.begin())].alarms.push_back(a);
    }
  }
  return groups;
}

std::string MetricLabel(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Escaping in a single pass keeps the added backslashes from being escaped again.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string AlarmMetricsText(const AlarmList& alarms) {
  std::string text =
      "# HELP varkelon_alarms_active Alarms whose condition is active, by severity.\n"
      "# TYPE varkelon_alarms_active gauge\n";
  // All three severities are printed, also at 0, so no series disappears when its last alarm
  // clears.
  for (Severity s : {Severity::High, Severity::Medium, Severity::Low}) {
    text += std::string("varkelon_alarms_active{severity=\"") + SeverityName(s) + "\"} " +
            std::to_string(alarms.ActiveCount(s)) + "\n";
  }
  text +=
      "# HELP varkelon_alarms_raised_total Alarms raised since the start, by cause (a repeat "
      "raises none).\n"
      "# TYPE varkelon_alarms_raised_total counter\n";
  for (const auto& [cause, n] : alarms.raised_per_cause()) {
    text += "varkelon_alarms_raised_total{cause=\"" + MetricLabel(cause) + "\"} " +
            std::to_string(n) + "\n";
  }
  // Every cause raised so far, and the two links' from the start, so that an alert on a
  // link that is down reads one series that is there all along.
  std::map<std::string, size_t> active = {{"broker_not_connected", 0}, {"plc_not_reachable", 0}};
  // emplace leaves an existing entry alone, so the two links are not doubled; a cause whose alarms
  // have all cleared still prints 0.
  for (const auto& [cause, n] : alarms.raised_per_cause()) active.emplace(cause, 0);
  for (const Alarm* a : alarms.Current()) {
    if (a->active) ++active[a->metric_cause];
  }
  text +=
      "# HELP varkelon_alarms_active_by_cause Alarms whose condition is active, by cause.\n"
      "# TYPE varkelon_alarms_active_by_cause gauge\n";
  for (const auto& [cause, n] : active) {
    text += "varkelon_alarms_active_by_cause{cause=\"" + MetricLabel(cause) + "\"} " +
            std::to_string(n) + "\n";
  }
  return text;
}

namespace {

/// A word that names a variable, a topic, an address or an amount rather than saying
/// what happened: it holds a path or name character or a digit.
bool NameLike(const std::string& word) {
  return word.find_first_of("/\\<>._:0123456789") != std::string::npos;
}

}  // namespace

std::string CauseOfDescription(const std::string& description, const std::string& source) {
  std::string d = description;
  // rfind from position 0 only tests whether the text starts with the prefix. "MQTT: subscribe
  // failed on a/b (timeout)" loses its prefix here, the bracket next and " on a/b" last, leaving
  // "subscribe failed".
  if (!source.empty() && d.rfind(source + ": ", 0) == 0) d = d.substr(source.size() + 2);
  // What follows a colon or stands in brackets is the detail.
  for (const char* cut : {": ", " ("}) {
    size_t at = d.find(cut);
    if (at != std::string::npos && at > 0) d.resize(at);
  }
  // "... on TOPIC", "... of NAME within 3 s": the name and what follows it.
  for (const char* joint : {" on ", " of ", " to ", " for ", " within "}) {
    for (size_t at = d.find(joint); at != std::string::npos; at = d.find(joint, at + 1)) {
      const size_t start = at + std::char_traits<char>::length(joint);
      const std::string word = d.substr(start, d.find(' ', start) - start);
      // A joint before an ordinary word is passed over: in "failed to connect to plc_1" the first
      // " to " precedes "connect" and stays, the second precedes a name and is cut, giving "failed
      // to connect".
      if (at > 0 && NameLike(word)) {
        d.resize(at);
        break;
      }
    }
  }
  while (!d.empty() && (d.back() == ' ' || d.back() == '.')) d.pop_back();
  // If nothing is left, as for a description that is only the prefix, the whole description serves
  // as the cause.
  return d.empty() ? description : d;
}

std::string LocalOperator() {
  std::string user;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) {
    user = pw->pw_name;
  } else if (const char* name = std::getenv("USER"); name != nullptr) {
    user = name;
  }
  char host[256] = {};
  // The zeroed buffer is offered one byte short, so a long host name still ends in a terminator.
  // With neither user nor host known the result is "?@localhost".
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return (user.empty() ? "?" : user) + "@" + (host[0] != '\0' ? host : "localhost");
}

}  // namespace vk::runtime
