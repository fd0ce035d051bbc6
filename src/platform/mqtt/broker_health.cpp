#include "platform/mqtt/broker_health.h"

#include <algorithm>

#include "platform/mqtt/session.h"

namespace vk::mqtt {

bool BrokerHealth::GiveUp(const Session* by, const std::string& why) {
  if (!answering_) return false;
  // What the broker sent the others before it stopped is read now, so that it is not
  // taken later for a sign that it answers again.
  draining_ = true;
  for (Session* s : sessions_) {
    if (s != by) s->Drain();
  }
  draining_ = false;
  answering_ = false;
  why_ = why;
  return true;
}

bool BrokerHealth::Heard() {
  if (answering_ || draining_) return false;
  answering_ = true;
  why_.clear();
  return true;
}

void BrokerHealth::Leave(Session* session) {
  sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), session), sessions_.end());
}

void BrokerHealth::BetweenSlices() {
  if (!during_waits || in_hook_) return;
  in_hook_ = true;
  try {
    during_waits();
  } catch (...) {
    // The host's beats tell their own faults; a wait goes on.
  }
  in_hook_ = false;
}

}  // namespace vk::mqtt
