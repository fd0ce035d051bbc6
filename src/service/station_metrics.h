#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/language/languages.h"
#include "runtime/alarm_list.h"
#include "runtime/call_counting.h"
#include "runtime/pair/pair_driver.h"

namespace vk {
class Stamp;
struct StampSurface;
}  // namespace vk

namespace vk::service {

/// What a service tells about its stations (/metrics, /health, /stations): counters
/// the host feeds (the backends' writes through WriteObserver, the error lines its
/// surfaces show, log shortenings, error reports) and the state read from each
/// Stamp's public records and surface whenever asked. UI thread only; the Stamps and
/// surfaces must outlive it.
class StationMetrics : public runtime::WriteObserver {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  /// `clock`: the time for the transfer ages; empty: the steady clock.
  explicit StationMetrics(Clock clock = {});

  /// A station, before its Init; returns its index. `name` is its station name, the
  /// metrics' `station` label.
  size_t Add(const std::string& name, Stamp& stamp, StampSurface& surface);
  /// After the station's Init: learns the PLC and server variables its transfers
  /// write and its log file, from the control's records.
  void Initialised(size_t station);
  void ErrorLineShown(size_t station);
  void LogShortened(const std::string& path);
  void ErrorReported() { ++error_reports_; }
  void PlcWritten(const std::string& name) override;
  void ServerWritten(const std::string& name) override;

  /// The metrics in the Prometheus text format (version 0.0.4).
  std::string MetricsText() const;
  /// True when every station's status code is 3.
  bool Healthy() const;
  /// {"healthy": bool, "stations": count, "not_in_order": [{station, status_code,
  /// state}, ...]}.
  QJsonObject HealthJson() const;
  /// {"stations": [{station, designation, number, heading, comm_line, error_line,
  /// indicator, indicator_rgb, status_code, state, state_word, connected,
  /// to_plc_age_seconds, from_plc_age_seconds}, ...]} (the ages as on /metrics), the
  /// members of `alarms` when there is an alarm list (AlarmsJson), "words" when there
  /// are words.
  QJsonObject StationsJson() const;

  /// The state word of a status code, once the hosts have one (empty: none).
  std::function<std::string(int16_t status_code)> state_word;
  /// What /stations tells of the alarms (AlarmsJson), once the hosts have a list.
  std::function<QJsonObject()> alarms;
  /// The metrics of the alarms (AlarmMetricsText), once the hosts have a list.
  std::function<std::string()> alarm_metrics;
  /// The page's words in the current language (PageWords; empty: the page's English).
  std::function<QJsonObject()> words;
  /// A host of a hot-standby pair: its part in it, asked whenever /health, /stations or
  /// /metrics answer (empty: a host that runs alone, and they say nothing of a pair).
  std::function<runtime::pair::PairStatus()> pair;
  /// The words of `pair` for people (PairJson's "line", "role_word", "why"); must be set
  /// with `pair` and outlive it.
  const Languages* pair_languages = nullptr;

  size_t size() const { return stations_.size(); }

 private:
  struct Station {
    std::string name;
    Stamp* stamp = nullptr;
    StampSurface* surface = nullptr;
    uint64_t to_plc = 0, from_plc = 0, error_lines = 0, log_shortenings = 0;
    // The last transfer either way and each way; the start before the first.
    std::chrono::steady_clock::time_point last_transfer, last_to_plc, last_from_plc;
  };
  /// Seconds from `since` to `now`.
  static double Age(std::chrono::steady_clock::time_point now,
                    std::chrono::steady_clock::time_point since);
  std::chrono::steady_clock::time_point Now() const;

  Clock clock_;
  std::vector<Station> stations_;
  std::unordered_map<std::string, size_t> plc_arrays_, server_arrays_, logs_;
  std::unordered_map<const std::string*, size_t> plc_array_objects_, server_array_objects_;
  // Shortenings of logs no station has claimed yet: Init writes its banner before the
  // station's log is known here.
  std::unordered_map<std::string, uint64_t> unclaimed_shortenings_;
  uint64_t error_reports_ = 0;
};

/// One alarm for /stations: {id, time (raised), first, last, end (cleared; empty while
/// active), station, number, cause, count, description (the operator's words), detail
/// (its source's own), response (what the operator does), source, context, kind,
/// severity, active, acknowledged, acknowledged_time, acknowledged_by, state (its
/// words), acknowledged_text}; times as "2026-12-18 21:22:05", words in the current
/// language.
QJsonObject AlarmJson(const runtime::Alarm& alarm, const Languages& languages);
/// The alarms for /stations: "alarms", the active list, newest first; "events", the
/// newest `limit` alarms of the history (the active ones too); "notices", what each
/// station shows of the connections' alarms ("PLC not reachable since 20:23:09");
/// and during a flood "flood": {count, minutes, text, groups: [{ids, alarms (count),
/// stations, cause, number, source, time, last, count, active, acknowledged,
/// state, response}]}.
QJsonObject AlarmsJson(const runtime::AlarmList& alarms, const Languages& languages,
                       size_t limit = 100);
/// The status page's words in the current language: the language's code ("lang"),
/// the captions ("comm", "error"), the page's own texts (title, waiting, summary_one,
/// summary, not_in_order, status_code, state, updated, no_answer, no_alarms, the
/// titles "alarms" and "history", the response's heading "response") and the column names of the
/// alarm list by their JSON keys (time, state, station, ...). The texts with a {name} in them are
/// filled in by the page.
QJsonObject PageWords(const Languages& languages);

/// The pair for /health and /stations: {pair, host, role ("active", "standby"), role_word,
/// active_host ("" none), epoch, since (local time), since_ms, why, line (the whole of it
/// in words), take_overs, writes_held: {plc, broker}}.
QJsonObject PairJson(const runtime::pair::PairStatus& status, const Languages& languages);
/// The pair's metrics in the Prometheus text format.
std::string PairMetricsText(const runtime::pair::PairStatus& status, DateTime now);

}  // namespace vk::service
