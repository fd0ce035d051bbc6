#include "platform/mqtt/delivered.h"

namespace vk::mqtt {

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
  // one delivered (restored after a crash). Ours goes back at once.
  if (retained) return &r->second.payload;
  r->second.known = false;
  return nullptr;
}

}  // namespace vk::mqtt
