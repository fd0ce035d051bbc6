#include "platform/mqtt/delivered.h"

#include <charconv>
#include <optional>

namespace vk::mqtt {
namespace {

/// A record's order counter, its first element ("[763,1,...]"); none for another text.
std::optional<long> LeadingCounter(std::string_view payload) {
  size_t i = payload.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || payload[i] != '[') return std::nullopt;
  i = payload.find_first_not_of(" \t\r\n", i + 1);
  if (i == std::string_view::npos) return std::nullopt;
  long value = 0;
  auto [end, ec] = std::from_chars(payload.data() + i, payload.data() + payload.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

/// Whether the record `theirs` is newer than `ours` in the counters' 16-bit
/// wrap-around order.
bool Newer(std::string_view theirs, std::string_view ours) {
  std::optional<long> a = LeadingCounter(theirs), b = LeadingCounter(ours);
  if (!a || !b) return false;
  long step = ((*a - *b) % 65536 + 65536) % 65536;
  return step >= 1 && step <= 32767;
}

}  // namespace

DeliveredRecords::Record& DeliveredRecords::Writing(std::string_view topic) {
  auto r = records_.find(topic);
  if (r == records_.end()) r = records_.emplace(std::string(topic), Record()).first;
  r->second.known = false;
  return r->second;
}

void DeliveredRecords::Overwritten(std::string_view topic) {
  auto r = records_.find(topic);
  if (r != records_.end()) r->second.known = false;
}

const std::string* DeliveredRecords::Arrived(std::string_view topic, std::string_view payload,
                                             bool retained) {
  if (records_.empty()) return nullptr;
  auto r = records_.find(topic);
  if (r == records_.end() || !r->second.known || r->second.payload == payload) return nullptr;
  // Handed over with the subscription, so what the broker holds: an older copy than the
  // one delivered (restored after a crash), and ours goes back at once; unless its
  // counter is newer than ours: then another client wrote it while this connection was
  // away (the other host of a pair that took the line), and it stands.
  if (retained && !Newer(payload, r->second.payload)) return &r->second.payload;
  r->second.known = false;
  return nullptr;
}

}  // namespace vk::mqtt
