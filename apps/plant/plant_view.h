#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/clock.h"
#include "platform/language/languages.h"

namespace vk::plant {

/// What the plant's broker has told of each host: its state (STATE, online or
/// offline with its connection's timestamp), its last summary and its newest alarm
/// records (docs/mqtt.md, "The plant's view"). Fed with every message under
/// "PREFIX/host/+/"; everything that arrives is outside input: a payload that is not
/// what its schema says is kept out and counted, never shown in part.
///
/// Toolkit-free and single-threaded: the client's loop feeds it, the page reads it.
class PlantView {
 public:
  /// At most this many hosts (a broker anyone may write to cannot grow it further),
  /// and this many of each host's newest alarm records.
  static constexpr size_t kMaxHosts = 1000;
  static constexpr size_t kRecentAlarms = 5;
  static constexpr size_t kMaxPayloadBytes = 1 << 20;

  /// `prefix` is the hosts' TopicPrefix ("varkelon").
  explicit PlantView(std::string prefix);

  /// The topic filters to subscribe: "PREFIX/host/+/STATE", ".../summary", ".../alarms".
  std::vector<std::string> Filters() const;

  /// A message of the broker at `now`. False when it was not taken (another topic, a
  /// payload that is not what its topic carries, one host too many).
  bool Received(const std::string& topic, const std::string& payload, DateTime now);

  /// The page's data, hosts by id: {"hosts": [{host, state ("online", "offline" or
  /// "unknown"), state_since (the STATE's time, "HH:MM:SS"; empty when unknown),
  /// heard ("HH:MM:SS", the last message), class ("in_order", "connecting", "fault",
  /// "gone", "unknown"), summary (its fields as the schema names them; absent
  /// before the first), alarms (the newest records first: time, station, cause,
  /// event, severity)}], "counts": {hosts, in_order, gone, faults}, "refused": n}.
  nlohmann::json PageJson() const;

  size_t hosts() const { return hosts_.size(); }
  uint64_t refused() const { return refused_; }

 private:
  struct Host {
    enum class State { Unknown, Online, Offline } state = State::Unknown;
    int64_t state_timestamp = -1;  // of the newest STATE taken
    DateTime state_at = 0;         // when it came
    DateTime heard = 0;
    nlohmann::json summary;             // null before the first
    std::deque<nlohmann::json> alarms;  // newest first
  };
  Host* HostFor(const std::string& id);
  bool TakeState(Host& host, const nlohmann::json& j, DateTime now);
  bool TakeSummary(Host& host, const nlohmann::json& j);
  bool TakeAlarm(Host& host, const nlohmann::json& j);
  static const char* ClassOf(const Host& host);

  std::string prefix_;
  std::map<std::string, Host> hosts_;
  uint64_t refused_ = 0;
};

/// The plant page's words in the current language: the language's code ("lang"), the
/// page's own texts (title, waiting, lines_one, lines, not_in_order, offline, gone,
/// no_state, no_summary, alarms_count, running, link_down, broker_down, no_hosts,
/// recent, online, heard, no_answer) and those it shares with the status page
/// (updated, status_code, summary_one, summary, and the alarm columns time, station,
/// cause). The texts with a {name} in them are filled in by the page.
nlohmann::json PlantWords(const Languages& languages);

}  // namespace vk::plant
