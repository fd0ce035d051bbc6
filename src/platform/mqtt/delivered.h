#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/mqtt/string_map.h"

namespace vk::mqtt {

/// What a connection wrote and the broker acknowledged, by topic (the FromPlc records),
/// kept across sessions: after a reconnection the link compares it with what the
/// broker hands over and puts its own back where the broker holds an older copy (a
/// crash with persistence) or nothing (a restart without it). A topic another client
/// wrote since is left as that client wrote it.
class DeliveredRecords {
 public:
  struct Record {
    std::string payload;
    bool known = false;  // false while a write's outcome is open, or another client wrote since
  };

  /// A write of `topic` goes out: until the broker acknowledges it, what it holds there
  /// is not known. The record stays where it is, for Acknowledged.
  Record& Writing(std::string_view topic);
  static void Acknowledged(Record& record, std::string_view payload) {
    record.payload.assign(payload);
    record.known = true;
  }

  /// Another write of `topic` went out whose outcome the link does not follow: what the
  /// broker holds there is no longer known.
  void Overwritten(std::string_view topic);

  /// A message arrived on `topic`. The record to publish again in its place (and to
  /// keep as the topic's last message) when the broker handed over an older copy with
  /// the subscription; null when the message stands. A live message that differs, or
  /// a retained one whose order counter (its first element) is newer than ours, was
  /// written by another client: the record is not ours to put back any more.
  const std::string* Arrived(std::string_view topic, std::string_view payload, bool retained);

  /// Nothing written before is this connection's to put back any more.
  void ForgetAll() {
    for (auto& [topic, record] : records_) record.known = false;
  }

  /// Calls `f(topic, payload)` for every record whose broker copy is known.
  template <class F>
  void ForEachKnown(F f) const {
    for (const auto& [topic, record] : records_) {
      if (record.known) f(topic, record.payload);
    }
  }

  /// A record was published again; the count since the last Take.
  void PutBack() { ++put_back_; }
  size_t TakePutBack() {
    size_t n = put_back_;
    put_back_ = 0;
    return n;
  }

 private:
  // Kept once known unknown too, so that the next write needs no allocation.
  StringMap<Record> records_;
  size_t put_back_ = 0;
};

}  // namespace vk::mqtt
