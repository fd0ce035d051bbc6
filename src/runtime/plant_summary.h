#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/language/languages.h"
#include "runtime/alarm_list.h"

namespace vk::runtime {

// What a host tells the plant on its broker (docs/mqtt.md, "The plant's view"): a
// retained summary on "PREFIX/host/HOST_ID/summary" and every raise, clear and
// acknowledgement of an alarm on "PREFIX/host/HOST_ID/alarms". The payloads are JSON
// objects; docs/host-summary.schema.json and docs/host-alarm.schema.json describe them.

/// A station as the summary tells it: its label ("M1:1"), its station name and the
/// status code its control keeps in the PLC.
struct SummaryStation {
  std::string label;
  std::string name;
  int16_t status_code = 0;
};

/// Who the host is: its id (HOST_ID of its topics), the program's version and when it
/// started (its local time, and the same in milliseconds since 1970-01-01 UTC).
struct HostFacts {
  std::string host_id;
  std::string version;
  DateTime started = 0;
  int64_t started_ms = 0;
  /// The host's role in a hot-standby pair ("active", "standby"), asked at every
  /// summary; null for a host that runs alone.
  std::function<std::string()> role = nullptr;
};

/// The summary: the stations in order and not (in the host's order, with their
/// names, codes and state words in the host's language), the active alarms per
/// severity, the connections that are down, a flood while there is one, the version
/// and since when the host runs. Without a hot-standby pair it has no "role".
std::string SummaryPayload(const HostFacts& host, const std::vector<SummaryStation>& stations,
                           const AlarmList& alarms, const Languages& languages);

/// One record of the alarm list as the alarms topic carries it: the fields of the
/// --events journal (time, station, number, description, source, context, end, event,
/// alarm, cause, count, first, by) with the host's id, the alarm's severity and kind,
/// and the record's time in milliseconds since 1970-01-01 UTC.
std::string AlarmRecordPayload(const std::string& host_id, const AlarmRecord& record,
                               const Languages& languages);

/// Publishes the two topics for one host, never waiting for the broker: `publish`
/// hands a message to the connection and returns at once (QoS 1, its acknowledgement
/// not awaited), or raises a RuntimeError when it cannot take it (not connected). So a
/// broker that is gone or frozen stalls no tick.
///
/// - Alarm records go out as they happen (AlarmChanged), in their order. Those the
///   connection cannot take wait, at most kMaxWaiting of them (the oldest beyond are
///   dropped and counted), and go out in order once it is up again.
/// - The summary is published retained when it changed, at most once per kMinInterval;
///   Check, called often (a timer), publishes what is due. After the connection came
///   back (`up` false, then true) it is published again, for a broker that lost it.
///
/// UI thread only. The list, the languages and whatever `stations` reads must outlive it.
class PlantPublisher : public AlarmList::Listener {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  struct Link {
    std::function<void(const std::string& topic, const std::string& payload, bool retain)> publish;
    std::function<bool()> up;
  };
  static constexpr std::chrono::milliseconds kMinInterval{1000};
  static constexpr size_t kMaxWaiting = 1000;

  /// `topic_base` is "PREFIX/host/HOST_ID/"; `stations` gives the stations now, in order.
  PlantPublisher(std::string topic_base, HostFacts host, Link link, const AlarmList& alarms,
                 const Languages& languages, std::function<std::vector<SummaryStation>()> stations,
                 SteadyClock clock = nullptr);

  void AlarmChanged(const Alarm& alarm, AlarmList::Change change) override;
  /// Publishes the summary when it is due and the records that wait.
  void Check();

  const std::string& summary_topic() const { return summary_topic_; }
  const std::string& alarms_topic() const { return alarms_topic_; }
  size_t waiting() const { return waiting_.size(); }
  uint64_t dropped() const { return dropped_; }

 private:
  std::chrono::steady_clock::time_point Now() const;
  /// Sends the waiting records, in order, until the connection takes no more.
  void Flush();
  bool Send(const std::string& topic, const std::string& payload, bool retain);

  std::string summary_topic_, alarms_topic_;
  HostFacts host_;
  Link link_;
  const AlarmList& alarms_;
  const Languages& languages_;
  std::function<std::vector<SummaryStation>()> stations_;
  SteadyClock clock_;
  std::deque<std::string> waiting_;
  uint64_t dropped_ = 0;
  std::string sent_summary_;  // what the broker holds, as far as known; empty: nothing
  std::chrono::steady_clock::time_point sent_at_{};
  bool was_up_ = false;
};

}  // namespace vk::runtime
