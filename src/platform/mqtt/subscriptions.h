#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mqtt/notices.h"
#include "platform/mqtt/string_map.h"

namespace vk::mqtt {

/// The last message received on a topic.
struct Message {
  std::string payload;  // at most kMaxPayloadBytes + 1 bytes of it, so a longer one is seen as such
  std::chrono::steady_clock::time_point received;
  uint64_t serial = 0;  // rising from 1 over the link's messages: tells one arrival from the next
};

/// Whether `topic` "PREFIX/STATION/CHANNEL" lies under the station filter "PREFIX/STATION/+".
bool UnderFilter(std::string_view topic, std::string_view filter);

/// A connection's subscriptions: the station filters ("PREFIX/STATION/+") its server
/// objects hold, where each stands at the broker in this session, the listeners
/// registered on topics under them, and the last message of every topic under them.
/// It talks to nobody: the link subscribes at the broker what it says is new, and
/// passes on what the broker answers.
class SubscriptionTable {
 public:
  /// Who holds a filter: any number the caller chooses, one per server object.
  using Subscriber = uint64_t;
  enum class State {
    Off,      // not subscribed in this session
    Pending,  // SUBSCRIBE sent, no SUBACK yet
    Granted,  // SUBACK granted; its retained messages may still be coming
    Settled,  // granted, and what the broker retains has come
    Refused,
  };
  struct Filter {
    std::set<Subscriber> subscribers;
    State state = State::Off;
    int mid = 0;  // of the SUBSCRIBE while Pending
  };

  /// `subscriber` holds `filter`; the filter, which the caller subscribes while it is Off.
  Filter& Want(Subscriber subscriber, std::string_view filter);
  /// `subscriber` lets go of `filter` and of its registrations under it. True when the
  /// filter went with it (nobody holds it), `at_broker` then whether it was subscribed.
  bool Drop(Subscriber subscriber, std::string_view filter, bool& at_broker);
  /// The filters `subscriber` holds.
  std::vector<std::string> HeldBy(Subscriber subscriber) const;
  Filter* Find(std::string_view filter);
  /// Every filter held, for a new session to subscribe.
  std::vector<std::string> All() const;
  /// The filters not Off: subscribed at the broker in this session.
  std::set<std::string> AtBroker() const;

  /// The SUBSCRIBE of `filter` went out as `mid`.
  void Subscribing(Filter& filter, int mid);
  /// The broker's SUBACK for `mid`: the filter granted or refused.
  void Answered(int mid, bool granted);
  /// Filters Granted and not yet Settled.
  size_t granted() const { return granted_; }
  std::chrono::steady_clock::time_point granted_at() const { return granted_at_; }
  /// Every Granted filter is Settled.
  void Settle();

  /// Notifies `listener` with `name` for every later message on `topic`.
  void Register(Subscriber subscriber, const std::shared_ptr<Listener>& listener,
                const std::string& topic, const std::string& name);
  void Unregister(Subscriber subscriber, std::string_view topic, std::string_view name);
  bool HasRegistrations(Subscriber subscriber, std::string_view filter) const;

  /// Whether a held filter covers `topic` (a message may still be under way for a filter
  /// let go).
  bool Covers(std::string_view topic);
  /// Keeps `payload` as the last message of `topic`; with `notify`, posts the
  /// notification of each registration on the topic there.
  void Keep(std::string_view topic, std::string_view payload, TaskQueue* notify = nullptr);
  /// The last message of `topic`, null when none arrived in this session.
  const Message* Last(std::string_view topic) const;

  /// The session ended: every filter Off, no message kept, no notification waiting.
  void SessionEnded();

 private:
  struct Registration {
    Subscriber subscriber;
    std::string name;
    Notices::Slot slot;
  };
  struct Topic {
    Message last;
    bool has_last = false;
    std::vector<Registration> registrations;
  };
  Topic& TopicOf(std::string_view topic);
  void Forget(Topic& topic, Subscriber subscriber);
  void EraseUnused();

  StringMap<Filter> filters_;
  StringMap<Topic> topics_;
  size_t granted_ = 0;
  std::chrono::steady_clock::time_point granted_at_;  // the last SUBACK that granted
  uint64_t serial_ = 0;                               // of the last message kept
  std::string filter_scratch_;                        // spares an allocation per message
};

}  // namespace vk::mqtt
