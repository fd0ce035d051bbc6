#pragma once

#include <string>

namespace vk::mqtt {

// How server variables become topics. A variable "STATION\CHANNEL" (for example
// "M1_StampInspection_1\Data_ToPlc") is the topic "PREFIX/STATION/CHANNEL"; the
// station's status is "PREFIX/STATION/Status". The prefix may be empty (then the
// topics start with the station) or hold several levels ("plant/line2").

/// The topic of one server variable, and the filter that covers its station.
struct VariableTopic {
  std::string station;  // "M1_StampInspection_1"
  std::string topic;    // "varkelon/M1_StampInspection_1/Data_ToPlc"
  std::string filter;   // "varkelon/M1_StampInspection_1/+"
};

/// The topic of `name`. Raises a RuntimeError naming the variable when it is not of
/// the form STATION\CHANNEL (exactly one '\', neither part empty) or the topic would
/// hold a character MQTT forbids in a topic name ('+', '#', NUL), would not be UTF-8,
/// or would be too long.
VariableTopic TopicOfVariable(const std::string& prefix, const std::string& name);

/// The status topic of `station` and its station's filter; raises as above (a station
/// name holds no '\').
VariableTopic TopicOfStatus(const std::string& prefix, const std::string& station);

/// Empty when `prefix` can head topics, else the reason.
std::string PrefixFault(const std::string& prefix);

/// The topic of a host's state, "PREFIX/host/HOST_ID/STATE": a level deeper than any
/// station's topic, so no station filter "PREFIX/STATION/+" covers it.
std::string HostStateTopic(const std::string& prefix, const std::string& host_id);

/// Empty when `host_id` can name a host's state topic (one level: not empty, no '/',
/// '+', '#' or NUL, UTF-8), else the reason.
std::string HostIdFault(const std::string& host_id);

/// The filter "PREFIX/STATION/+" of one station.
std::string StationFilter(const std::string& prefix, const std::string& station);

}  // namespace vk::mqtt
