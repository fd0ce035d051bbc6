#include "platform/mqtt/subscriptions.h"

#include <algorithm>

namespace vk::mqtt {

using Clock = std::chrono::steady_clock;

SubscriptionTable::Filter& SubscriptionTable::Want(Subscriber subscriber, std::string_view filter) {
  auto f = filters_.find(filter);
  if (f == filters_.end()) f = filters_.emplace(std::string(filter), Filter()).first;
  f->second.subscribers.insert(subscriber);
  return f->second;
}

bool SubscriptionTable::Drop(Subscriber subscriber, std::string_view filter, bool& at_broker) {
  at_broker = false;
  auto t = topics_.find(filter);
  if (t != topics_.end()) Forget(t->second, subscriber);
  auto f = filters_.find(filter);
  if (f != filters_.end()) {
    f->second.subscribers.erase(subscriber);
    if (!f->second.subscribers.empty()) f = filters_.end();
  }
  if (f == filters_.end()) {
    if (t != topics_.end() && t->second.registrations.empty() && !t->second.has_last) {
      topics_.erase(t);
    }
    return false;
  }
  at_broker = f->second.state != State::Off;
  if (f->second.state == State::Granted) --granted_;
  filters_.erase(f);
  if (t != topics_.end()) {
    t->second.has_last = false;
    if (t->second.registrations.empty()) topics_.erase(t);
  }
  return true;
}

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

void SubscriptionTable::Subscribing(Filter& filter, int mid, uint64_t mark) {
  filter.state = State::Pending;
  filter.mid = mid;
  filter.mark = mark;
}

void SubscriptionTable::Answered(const std::string& filter, int mid, bool granted) {
  auto f = filters_.find(filter);
  if (f == filters_.end() || f->second.state != State::Pending || f->second.mid != mid) return;
  f->second.state = granted ? State::Granted : State::Refused;
  if (granted) {
    granted_at_ = Clock::now();
    ++granted_;
  }
}

size_t SubscriptionTable::Settle(uint64_t mark) {
  size_t n = 0;
  for (auto& [name, f] : filters_) {
    if (f.state == State::Granted && f.mark <= mark) {
      f.state = State::Settled;
      ++n;
    }
  }
  granted_ -= std::min(granted_, n);
  return n;
}

SubscriptionTable::Topic& SubscriptionTable::TopicOf(std::string_view topic) {
  auto t = topics_.find(topic);
  if (t == topics_.end()) t = topics_.emplace(std::string(topic), Topic()).first;
  return t->second;
}

void SubscriptionTable::Register(Subscriber subscriber, const std::shared_ptr<Listener>& listener,
                                 const std::string& topic, const std::string& name) {
  Topic& t = TopicOf(topic);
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
  auto t = topics_.find(filter);
  if (t == topics_.end()) return false;
  for (const Registration& r : t->second.registrations) {
    if (r.subscriber == subscriber) return true;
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

void SubscriptionTable::Keep(std::string_view topic, std::string_view payload, TaskQueue* notify) {
  Topic& t = TopicOf(topic);
  t.last.payload.assign(payload);
  t.last.received = Clock::now();
  t.last.serial = ++serial_;
  t.has_last = true;
  if (notify == nullptr) return;
  for (const Registration& r : t.registrations) Notices::Post(r.slot, *notify);
}

const Message* SubscriptionTable::Last(std::string_view topic) const {
  auto t = topics_.find(topic);
  return t == topics_.end() || !t->second.has_last ? nullptr : &t->second.last;
}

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
