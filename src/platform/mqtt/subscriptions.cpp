/*
 * Keeps two maps in step: filters with their holders and state, and topics with their last message
 * and registrations. A filter goes from Want through Subscribing to Answered and Settle, while
 * messages enter by Keep and are read back by Last. The maps are joined by UnderFilter alone, so
 * dropping a filter walks the topics. A topic entry lives while it has a registration or a kept
 * message, and the methods that take either away erase what is left empty.
 */
#include "platform/mqtt/subscriptions.h"

#include <algorithm>

namespace vk::mqtt {

using Clock = std::chrono::steady_clock;

// The filter must be the topic with its last level replaced by "+". For "P/S/7" the cut is 3, so
// "P/S/+" fits with its 5 characters; "P/S/x/7" has its cut at 5 and would need 7.
bool UnderFilter(std::string_view topic, std::string_view filter) {
  size_t cut = topic.rfind('/');
  return cut != std::string_view::npos && filter.size() == cut + 2 &&
         filter.compare(cut, 2, "/+") == 0 && topic.compare(0, cut, filter.substr(0, cut)) == 0;
}

// Wanting a filter twice changes nothing, and one already held keeps its state. The reference
// stays good until that filter is erased, as a rehash does not move the map's elements.
SubscriptionTable::Filter& SubscriptionTable::Want(Subscriber subscriber, std::string_view filter) {
  auto f = filters_.find(filter);
  if (f == filters_.end()) f = filters_.emplace(std::string(filter), Filter()).first;
  f->second.subscribers.insert(subscriber);
  return f->second;
}

// The subscriber's registrations go even when the filter is not held or others still hold it.
// `filter` is read again after the erase, so it must not view the map's own key.
bool SubscriptionTable::Drop(Subscriber subscriber, std::string_view filter, bool& at_broker) {
  at_broker = false;
  for (auto& [name, topic] : topics_) {
    if (UnderFilter(name, filter)) Forget(topic, subscriber);
  }
  auto f = filters_.find(filter);
  if (f == filters_.end()) {
    EraseUnused();
    return false;
  }
  f->second.subscribers.erase(subscriber);
  if (!f->second.subscribers.empty()) {
    EraseUnused();
    return false;
  }
  // Read before the erase; a Pending filter counts too, since its SUBSCRIBE has gone out.
  at_broker = f->second.state != State::Off;
  if (f->second.state == State::Granted) --granted_;
  filters_.erase(f);
  // With the filter gone nothing refreshes these messages, so Last must not go on returning them.
  for (auto& [name, topic] : topics_) {
    if (UnderFilter(name, filter)) topic.has_last = false;
  }
  EraseUnused();
  return true;
}

// The names are copies, so a caller can Drop each one while going through them.
std::vector<std::string> SubscriptionTable::HeldBy(Subscriber subscriber) const {
  std::vector<std::string> held;
  for (const auto& [name, f] : filters_) {
    if (f.subscribers.count(subscriber) != 0) held.push_back(name);
  }
  return held;
}

SubscriptionTable::Filter* SubscriptionTable::Find(std::string_view filter) {
  auto f = filters_.find(filter);
  return f == filters_.end() ? nullptr : &f->second;
}

std::vector<std::string> SubscriptionTable::All() const {
  std::vector<std::string> all;
  all.reserve(filters_.size());
  for (const auto& [name, f] : filters_) all.push_back(name);
  return all;
}

std::set<std::string> SubscriptionTable::AtBroker() const {
  std::set<std::string> out;
  for (const auto& [name, f] : filters_) {
    if (f.state != State::Off) out.insert(name);
  }
  return out;
}

void SubscriptionTable::Subscribing(Filter& filter, int mid) {
  filter.state = State::Pending;
  filter.mid = mid;
}

// A mid that no Pending filter carries is ignored, such as one whose filter was dropped meanwhile.
// Each grant moves granted_at_ on, so it tells the time of the latest.
void SubscriptionTable::Answered(int mid, bool granted) {
  for (auto& [name, f] : filters_) {
    if (f.state != State::Pending || f.mid != mid) continue;
    f.state = granted ? State::Granted : State::Refused;
    if (granted) {
      granted_at_ = Clock::now();
      ++granted_;
    }
    return;
  }
}

void SubscriptionTable::Settle() {
  for (auto& [name, f] : filters_) {
    if (f.state == State::Granted) f.state = State::Settled;
  }
  granted_ = 0;
}

SubscriptionTable::Topic& SubscriptionTable::TopicOf(std::string_view topic) {
  auto t = topics_.find(topic);
  if (t == topics_.end()) t = topics_.emplace(std::string(topic), Topic()).first;
  return t->second;
}

void SubscriptionTable::Register(Subscriber subscriber, const std::shared_ptr<Listener>& listener,
                                 const std::string& topic, const std::string& name) {
  Topic& t = TopicOf(topic);
  // Checked before a slot is taken, so a repeated registration neither holds a second slot nor
  // notifies twice.
  for (const Registration& r : t.registrations) {
    if (r.subscriber == subscriber && r.name == name) return;
  }
  t.registrations.push_back({subscriber, name, Notices::Take(listener, name)});
}

void SubscriptionTable::Unregister(Subscriber subscriber, std::string_view topic,
                                   std::string_view name) {
  auto t = topics_.find(topic);
  if (t == topics_.end()) return;
  auto& list = t->second.registrations;
  // remove_if calls the predicate once per element, so each matching slot is released once.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const Registration& r) {
                              if (r.subscriber != subscriber || r.name != name) return false;
                              Notices::Release(r.slot);
                              return true;
                            }),
             list.end());
  if (list.empty() && !t->second.has_last) topics_.erase(t);
}

bool SubscriptionTable::HasRegistrations(Subscriber subscriber, std::string_view filter) const {
  for (const auto& [name, topic] : topics_) {
    if (!UnderFilter(name, filter)) continue;
    for (const Registration& r : topic.registrations) {
      if (r.subscriber == subscriber) return true;
    }
  }
  return false;
}

void SubscriptionTable::Forget(Topic& topic, Subscriber subscriber) {
  auto& list = topic.registrations;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const Registration& r) {
                              if (r.subscriber != subscriber) return false;
                              Notices::Release(r.slot);
                              return true;
                            }),
             list.end());
}

void SubscriptionTable::EraseUnused() {
  for (auto it = topics_.begin(); it != topics_.end();) {
    it = it->second.registrations.empty() && !it->second.has_last ? topics_.erase(it)
                                                                  : std::next(it);
  }
}

// "P/S/7" is looked up as "P/S/+", one hash lookup instead of a walk over the filters.
bool SubscriptionTable::Covers(std::string_view topic) {
  size_t cut = topic.rfind('/');
  if (cut == std::string_view::npos) return false;
  filter_scratch_.assign(topic.substr(0, cut));
  filter_scratch_ += "/+";
  return filters_.find(std::string_view(filter_scratch_)) != filters_.end();
}

// The message is stored before any notification is posted, so a listener that then asks Last finds
// this one or a newer one. Without `notify` it is kept silently.
void SubscriptionTable::Keep(std::string_view topic, std::string_view payload, TaskQueue* notify) {
  Topic& t = TopicOf(topic);
  t.last.payload.assign(payload);
  t.last.received = Clock::now();
  t.last.serial = ++serial_;
  t.has_last = true;
  if (notify == nullptr) return;
  for (const Registration& r : t.registrations) Notices::Post(r.slot, *notify);
}

// The pointer is into the table: the next Keep on the topic overwrites the message in place, and
// erasing the topic ends it.
const Message* SubscriptionTable::Last(std::string_view topic) const {
  auto t = topics_.find(topic);
  return t == topics_.end() || !t->second.has_last ? nullptr : &t->second.last;
}

// Holders and registrations stay, so the next session can subscribe the same filters again.
// serial_ runs on, so a serial from before is not met again.
void SubscriptionTable::SessionEnded() {
  for (auto& [name, f] : filters_) {
    f.state = State::Off;
    f.mid = 0;
  }
  granted_ = 0;
  for (auto& [name, topic] : topics_) {
    topic.has_last = false;
    for (const Registration& r : topic.registrations) Notices::Forget(r.slot);
  }
  EraseUnused();
}

}  // namespace vk::mqtt
