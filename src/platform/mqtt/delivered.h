#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mqtt/string_map.h"

namespace vk::mqtt {

/// What a connection wrote and the broker acknowledged, by topic (the FromPlc records),
/// kept across sessions: after a reconnection the link compares it with what the
/// broker hands over and puts its own back where the broker holds an older copy of its
/// own (a crash with persistence) or nothing (a restart without it), once a session. A
/// topic another client wrote since is left as that client wrote it.
///
/// Which copy is the host's own: on MQTT 5 the host's writes carry its id, its
/// process's instance and a sequence that rises with every write (user properties,
/// see Origin); a copy that carries them with an older sequence is an older copy of
/// its own, one that carries another host's or instance's, or none, is another
/// writer's. Where the broker speaks only MQTT 3.1.1 a message carries nothing but its
/// payload: a copy whose payload is one of the last kHistory records the host wrote on
/// the topic is an older copy of its own; any other is another writer's.
class DeliveredRecords {
 public:
  /// The records of a topic remembered for telling an older copy of the host's own.
  static constexpr size_t kHistory = 256;

  /// Who wrote a message, as its user properties say (nothing on MQTT 3.1.1).
  struct Origin {
    bool told = false;      // it carries a host's properties
    bool ours = false;      // this host's, of this process
    uint64_t sequence = 0;  // of the write, when ours
  };

  struct Record {
    std::string payload;
    bool known = false;     // false while a write's outcome is open, or another client wrote since
    bool put_back = false;  // published again in this session
    uint64_t sequence = 0;  // of the last write (0: none carried)
    std::vector<uint32_t> history;  // the payloads written before, hashed, a ring
    size_t next = 0;                // where the ring goes on
  };

  /// A write of `topic` goes out: until the broker acknowledges it, what it holds there
  /// is not known. The record stays where it is, for Acknowledged or InFlight.
  Record& Writing(std::string_view topic);
  /// The broker acknowledged the write of `payload` (sequence `sequence`).
  static void Acknowledged(Record& record, std::string_view payload, uint64_t sequence);
  /// The write of `payload` went out and its outcome will not be known (its session
  /// ended, or it timed out): it is the newest the host has, so it counts as delivered.
  /// Should the broker have lost it, the next session puts it back; should it have
  /// arrived, a station that takes only newer counters ignores the copy.
  static void InFlight(Record& record, std::string_view payload, uint64_t sequence) {
    Acknowledged(record, payload, sequence);
  }

  /// Another write of `topic` went out whose outcome the link does not follow: what the
  /// broker holds there is no longer known.
  void Overwritten(std::string_view topic);

  /// What to do with a message that arrived.
  struct Verdict {
    /// The record to keep as the topic's last message in place of the one that arrived
    /// (what the broker will hold once ours is back); null: the message stands.
    const std::string* keep = nullptr;
    bool put_back = false;  // publish `keep` again now (it is not on its way yet)
    Record* record = nullptr;
  };
  /// A message arrived on `topic`, `retained` when the broker handed it over with a
  /// subscription. An older copy of the host's own handed over so is put back (once a
  /// session); another writer's copy ends the host's claim on the topic.
  /// `origin()` says who wrote it (asked only when that matters).
  template <class OriginOf>
  Verdict Arrived(std::string_view topic, std::string_view payload, bool retained,
                  OriginOf origin) {
    if (records_.empty()) return {};
    auto r = records_.find(topic);
    if (r == records_.end() || !r->second.known || r->second.payload == payload) return {};
    return Differs(r->second, payload, retained, origin());
  }

  /// Nothing written before is this connection's to put back any more (a host of a
  /// pair that hands the line over).
  void ForgetAll() {
    for (auto& [topic, record] : records_) record.known = false;
  }

  /// Calls `f(topic, record)` for every record whose broker copy is known and that is
  /// not yet put back in this session.
  template <class F>
  void ForEachToPutBack(F f) {
    for (auto& [topic, record] : records_) {
      if (record.known && !record.put_back) f(topic, record);
    }
  }

  /// `record` was published again in this session; the count of records put back since
  /// the last Take counts each once.
  void PutBack(Record& record) {
    if (!record.put_back) ++put_back_;
    record.put_back = true;
  }
  size_t TakePutBack() {
    size_t n = put_back_;
    put_back_ = 0;
    return n;
  }
  /// The session ended: the next one compares afresh.
  void SessionEnded();

 private:
  static bool Wrote(const Record& record, std::string_view payload);
  Verdict Differs(Record& record, std::string_view payload, bool retained, const Origin& origin);

  // Kept once known unknown too, so that the next write needs no allocation.
  StringMap<Record> records_;
  size_t put_back_ = 0;
};

}  // namespace vk::mqtt
