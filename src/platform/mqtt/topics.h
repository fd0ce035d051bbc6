#pragma once

#include <string>

namespace vk::mqtt {

// How server variables become topics. A variable "STATION\CHANNEL" (for example
// "M1_StampInspection_1\Data_ToPlc") is the topic "PREFIX/STATION/CHANNEL"; the
// station's status is "PREFIX/STATION/Status". The prefix may be empty (then the
// topics start with the station) or hold several levels ("plant/line2").

/// The topic of one server variable, and what is subscribed for it: the topic itself,
/// never a filter with a wildcard, so that nothing a neighbour publishes beside the
/// station's topics reaches the host.
struct VariableTopic {
  std::string station;  // "M1_StampInspection_1"
  std::string topic;    // "varkelon/M1_StampInspection_1/Data_ToPlc"
  std::string filter;   // what is subscribed: the topic
};

/// The topic of `name`. Raises a RuntimeError naming the variable when it is not of
/// the form STATION\CHANNEL (exactly one '\', neither part empty) or the topic would
/// hold a character MQTT forbids in a topic name ('+', '#', NUL), would not be UTF-8,
/// or would be too long.
VariableTopic TopicOfVariable(const std::string& prefix, const std::string& name);

/// The status topic of `station`; raises as above (a station name holds no '\').
VariableTopic TopicOfStatus(const std::string& prefix, const std::string& station);

/// Empty when `prefix` can head topics, else the reason.
std::string PrefixFault(const std::string& prefix);

/// The topic of a host's state, "PREFIX/host/HOST_ID/STATE": a level deeper than any
/// station's topic. With `connection` above 1, the state of that broker connection:
/// "PREFIX/host/HOST_ID/connection/N/STATE".
std::string HostStateTopic(const std::string& prefix, const std::string& host_id,
                           int connection = 1);

/// The topic under which a connection finds out that the broker has sent everything
/// a subscription brought: "PREFIX/host/HOST_ID/connection/N/sync".
std::string SyncTopic(const std::string& prefix, const std::string& host_id, int connection);

/// Where the host says which state speaks for `station`:
/// "PREFIX/host/HOST_ID/station/STATION".
std::string StationStateTopic(const std::string& prefix, const std::string& host_id,
                              const std::string& station);

/// Empty when `host_id` can name a host's state topic (one level: not empty, no '/',
/// '+', '#' or NUL, UTF-8), else the reason.
std::string HostIdFault(const std::string& host_id);

}  // namespace vk::mqtt
