#include "platform/mqtt/delivered.h"

#include <algorithm>
#include <functional>

namespace vk::mqtt {

namespace {

uint32_t HashOf(std::string_view payload) {
  return static_cast<uint32_t>(std::hash<std::string_view>{}(payload));
}

}  // namespace

DeliveredRecords::Record& DeliveredRecords::Writing(std::string_view topic) {
  auto r = records_.find(topic);
  if (r == records_.end()) r = records_.emplace(std::string(topic), Record()).first;
  r->second.known = false;
  return r->second;
}

void DeliveredRecords::Acknowledged(Record& record, std::string_view payload, uint64_t sequence) {
  record.payload.assign(payload);
  record.known = true;
  record.sequence = sequence;
  const uint32_t hash = HashOf(payload);
  if (record.history.size() < kHistory) {
    record.history.push_back(hash);
  } else {
    record.history[record.next] = hash;
  }
  record.next = (record.next + 1) % kHistory;
}

void DeliveredRecords::Overwritten(std::string_view topic) {
  auto r = records_.find(topic);
  if (r != records_.end()) r->second.known = false;
}

bool DeliveredRecords::Wrote(const Record& record, std::string_view payload) {
  const uint32_t hash = HashOf(payload);
  return std::find(record.history.begin(), record.history.end(), hash) != record.history.end();
}

DeliveredRecords::Verdict DeliveredRecords::Differs(Record& record, std::string_view payload,
                                                    bool retained, const Origin& origin) {
  const bool older_of_ours =
      origin.told ? origin.ours && origin.sequence < record.sequence : Wrote(record, payload);
  if (!older_of_ours) {
    // Another writer's: it stands, and the topic is not ours to put back any more.
    record.known = false;
    return {};
  }
  // Live, an older write of ours seen late: the newer follows. Handed over with the
  // subscription, what the broker holds: an older copy than the one delivered
  // (restored after a crash). Ours goes back, once a session: a copy handed over again
  // before ours reached the broker needs no second one.
  if (!retained) return {};
  return {&record.payload, !record.put_back, &record};
}

void DeliveredRecords::SessionEnded() {
  for (auto& [topic, record] : records_) record.put_back = false;
}

}  // namespace vk::mqtt
