/*
 * Turns the host's state and its alarm changes into JSON and hands them to the broker link. An
 * alarm change is serialized at once, queued and flushed; the regular check flushes the same
 * queue, then builds a fresh summary and compares it with the last one the link took. Both paths
 * end in one send method, whose false return leaves the queue and the remembered summary as they
 * were, so a later call tries again.
 */
#include "runtime/plant_summary.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/runtime_error.h"
#include "runtime/alarm_keeper.h"
#include "runtime/event_journal.h"
#include "runtime/state_words.h"

namespace vk::runtime {

namespace {

using json = nlohmann::ordered_json;

/// A whole number as an integer, so 5 reads "5" and not "5.0".
json Number(double n) {
  // The bound lies just below 2^53, up to which a double holds whole numbers exactly, and keeps
  // the cast within int64_t: 5.0 becomes 5, while 2.5 and 1e16 stay doubles.
  if (std::isfinite(n) && n == std::floor(n) && std::fabs(n) < 9.0e15) {
    return static_cast<int64_t>(n);
  }
  // JSON has no NaN or infinity, so either becomes null.
  return std::isfinite(n) ? json(n) : json(nullptr);
}

const char* KindName(AlarmKind kind) {
  switch (kind) {
    case AlarmKind::Connection:
      return "connection";
    case AlarmKind::Station:
      return "station";
    case AlarmKind::RunTime:
      return "runtime";
    case AlarmKind::Program:
      break;
  }
  return "program";
}

/// Invalid UTF-8 (a description from outside) becomes U+FFFD, never a failed dump.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string SummaryPayload(const HostFacts& host, const std::vector<SummaryStation>& stations,
                           const AlarmList& alarms, const Languages& languages) {
  json in_order = json::array(), not_in_order = json::array();
  for (const SummaryStation& s : stations) {
    // Only code 3 counts as in order: codes 3, 4, 3 put two entries in the first array and one in
    // the second, each in the order of `stations`.
    json entry = {{"station", s.label},
                  {"name", s.name},
                  {"status_code", s.status_code},
                  {"state", StateWord(s.status_code, languages)}};
    (s.status_code == 3 ? in_order : not_in_order).push_back(std::move(entry));
  }
  json links_down = json::array();
  for (const Alarm* a : alarms.Current()) {
    if (a->kind != AlarmKind::Connection || !a->active) continue;
    links_down.push_back({{"link", a->cause},
                          {"cause", CauseText(*a, languages)},
                          {"since", EventTimeText(a->raised)}});
  }
  // The keys keep their insertion order, so an unchanged state gives the same text, which Check
  // relies on when it compares summaries.
  json j = {{"host", host.host_id},
            {"version", host.version},
            {"since", EventTimeText(host.started)},
            {"since_ms", host.started_ms},
            {"stations", stations.size()},
            {"in_order", std::move(in_order)},
            {"not_in_order", std::move(not_in_order)},
            {"alarms",
             {{"high", alarms.ActiveCount(Severity::High)},
              {"medium", alarms.ActiveCount(Severity::Medium)},
              {"low", alarms.ActiveCount(Severity::Low)}}},
            {"links_down", std::move(links_down)}};
  // Without a flood the key is absent, not null.
  if (auto flood = alarms.Flood()) {
    j["flood"] = {{"count", flood->count}, {"minutes", flood->minutes}};
  }
  if (host.role) j["role"] = host.role();
  return Dump(j);
}

std::string AlarmRecordPayload(const std::string& host_id, const AlarmRecord& record,
                               const Languages& languages) {
  const Alarm& a = record.alarm;
  // "end" is an empty string until the alarm is cleared, so the key is there in every record.
  json j = {{"host", host_id},
            {"time", EventTimeText(record.time)},
            {"timestamp", UnixMs(record.time)},
            {"station", a.station},
            {"number", Number(a.number)},
            {"description", a.description},
            {"source", SourceText(a, languages)},
            {"context", a.context},
            {"end", a.cleared ? EventTimeText(*a.cleared) : ""},
            {"event", AlarmEventName(record.event)},
            {"alarm", a.id},
            {"cause", CauseText(a, languages)},
            {"count", a.count},
            {"first", EventTimeText(a.first)},
            {"by", a.acknowledged_by},
            {"severity", SeverityName(a.severity)},
            {"kind", KindName(a.kind)}};
  return Dump(j);
}

// The topic names are appended as they are, so `topic_base` must bring its trailing slash.
PlantPublisher::PlantPublisher(std::string topic_base, HostFacts host, Link link,
                               const AlarmList& alarms, const Languages& languages,
                               std::function<std::vector<SummaryStation>()> stations,
                               SteadyClock clock)
    : summary_topic_(topic_base + "summary"),
      alarms_topic_(topic_base + "alarms"),
      host_(std::move(host)),
      link_(std::move(link)),
      alarms_(alarms),
      languages_(languages),
      stations_(std::move(stations)),
      clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point PlantPublisher::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void PlantPublisher::AlarmChanged(const Alarm& alarm, AlarmList::Change change) {
  // The time 0 is a placeholder: each case that goes on to queue the record sets it.
  AlarmRecord record{0, AlarmEvent::Raised, alarm};
  switch (change) {
    case AlarmList::Change::Raised:
      record.time = alarm.raised;
      break;
    case AlarmList::Change::Cleared:
      record.event = AlarmEvent::Cleared;
      record.time = alarm.cleared.value_or(alarm.last);
      break;
    case AlarmList::Change::Acknowledged:
      record.event = AlarmEvent::Acknowledged;
      record.time = alarm.acknowledged.value_or(alarm.last);
      break;
    default:
      return;  // a repeat or a new description: the summary tells the counts
  }
  // Room is made before the push, so the queue never exceeds the limit: with 1000 waiting, the
  // oldest goes and the new one makes 1000 again.
  if (waiting_.size() >= kMaxWaiting) {
    waiting_.pop_front();
    ++dropped_;
  }
  // Serialized now, so a record that waits still tells the alarm as it was at this change.
  waiting_.push_back(AlarmRecordPayload(host_.host_id, record, languages_));
  Flush();
}

void PlantPublisher::Check() {
  const bool up = link_.up && link_.up();
  // An empty text passes both the interval and the equality test below, so the summary goes out in
  // this very call.
  if (up && !was_up_) sent_summary_.clear();  // a broker back from a restart may hold none
  was_up_ = up;
  if (!up) return;
  // Before the interval test, so that the summary's limit never holds back alarm records.
  Flush();
  const auto now = Now();
  if (!sent_summary_.empty() && now - sent_at_ < kMinInterval) return;
  std::string summary = SummaryPayload(host_, stations_(), alarms_, languages_);
  if (summary == sent_summary_) return;
  // Text and time are kept only once the link took the message; after a failure the next Check
  // tries again without a new interval.
  if (Send(summary_topic_, summary, true)) {
    sent_summary_ = std::move(summary);
    sent_at_ = now;
  }
}

void PlantPublisher::Flush() {
  while (!waiting_.empty() && Send(alarms_topic_, waiting_.front(), false)) waiting_.pop_front();
}

bool PlantPublisher::Send(const std::string& topic, const std::string& payload, bool retain) {
  if (!link_.publish) return false;
  // Only a RuntimeError means "try later"; any other exception passes through to the caller.
  try {
    link_.publish(topic, payload, retain);
    return true;
  } catch (const RuntimeError&) {
    return false;  // not connected: it waits for the next Check
  }
}

}  // namespace vk::runtime
