/*
 * Builds MQTT topic names out of a prefix, a station, a channel or a host id, and tells whether a
 * text may stand in one. The two TopicOf functions check the form of the server's name first, then
 * hand its parts to one builder that checks the finished topic and throws on a fault. The Fault
 * functions return the reason as text instead, empty when there is none.
 */
#include "platform/mqtt/topics.h"

#include <mosquitto.h>

#include "platform/mqtt/mqtt_errors.h"
#include "platform/mqtt/payload.h"

namespace vk::mqtt {

namespace {

/// Empty when `text` may stand in a topic name, else the reason.
std::string TopicTextFault(const std::string& text) {
  if (text.find('\0') != std::string::npos) return "it holds a NUL character";
  if (text.find_first_of("+#") != std::string::npos) {
    return "it holds '+' or '#', which MQTT forbids in a topic name";
  }
  if (mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) != MOSQ_ERR_SUCCESS) {
    return "it is not valid UTF-8";
  }
  return "";
}

// Being noreturn, it lets TopicOfVariable go on to its substr calls without a return: they run
// only when the separator was found.
[[noreturn]] void RefuseName(const std::string& what, const std::string& name,
                             const std::string& why) {
  throw BadName(what, Excerpt(name), why);
}

// An empty prefix adds no "/", since a leading slash would make an empty first level: "" and
// "M1/Status" give "M1/Status".
std::string Join(const std::string& prefix, const std::string& rest) {
  return prefix.empty() ? rest : prefix + "/" + rest;
}

VariableTopic Make(const std::string& prefix, const std::string& station,
                   const std::string& channel, const std::string& what, const std::string& name) {
  VariableTopic t;
  t.station = station;
  t.topic = Join(prefix, station + "/" + channel);
  t.filter = StationFilter(prefix, station);
  std::string why = TopicTextFault(t.topic);
  // MQTT sends a string's length in two bytes, so 65535 bytes still pass.
  if (why.empty() && t.topic.size() > 65535) why = "the topic is longer than 65535 bytes";
  if (!why.empty()) RefuseName(what, name, why);
  return t;
}

}  // namespace

VariableTopic TopicOfVariable(const std::string& prefix, const std::string& name) {
  size_t slash = name.find('\\');
  // Exactly one separator with text on both sides: "M1\" has it at 2 with size 3, so 2 + 1 == 3
  // refuses the empty channel.
  if (slash == std::string::npos || name.find('\\', slash + 1) != std::string::npos || slash == 0 ||
      slash + 1 == name.size()) {
    RefuseName("variable", name, "it is not of the form STATION\\CHANNEL");
  }
  return Make(prefix, name.substr(0, slash), name.substr(slash + 1), "variable", name);
}

VariableTopic TopicOfStatus(const std::string& prefix, const std::string& station) {
  if (station.empty() || station.find('\\') != std::string::npos) {
    RefuseName("station", station, "a station name is not empty and holds no '\\'");
  }
  return Make(prefix, station, "Status", "station", station);
}

std::string PrefixFault(const std::string& prefix) { return TopicTextFault(prefix); }

std::string HostStateTopic(const std::string& prefix, const std::string& host_id) {
  return Join(prefix, "host/" + host_id + "/STATE");
}

std::string HostIdFault(const std::string& host_id) {
  if (host_id.empty()) return "it is empty";
  // Checked here because TopicTextFault lets '/' pass, as prefixes of several levels need.
  if (host_id.find('/') != std::string::npos) return "it holds '/': it is one topic level";
  return TopicTextFault(host_id);
}

std::string StationFilter(const std::string& prefix, const std::string& station) {
  return Join(prefix, station + "/+");
}

}  // namespace vk::mqtt
