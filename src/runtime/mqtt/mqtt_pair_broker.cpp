#include "runtime/mqtt/mqtt_pair_broker.h"

namespace vk::runtime {

namespace {

/// The filter of a topic's parent level, "a/b/+" for "a/b/c".
std::string FilterOf(const std::string& topic) {
  const size_t cut = topic.rfind('/');
  return cut == std::string::npos ? "+" : topic.substr(0, cut) + "/+";
}

}  // namespace

MqttPairBroker::MqttPairBroker(mqtt::MqttServer& server) : server_(server) {}

MqttPairBroker::~MqttPairBroker() {
  heard = nullptr;
  link().DropSubscriber(kSubscriber);
}

mqtt::MqttLink& MqttPairBroker::link() const { return server_.link(); }

void MqttPairBroker::Publish(const std::string& topic, const std::string& payload, bool retain) {
  link().PublishNoWait(topic, payload, retain);
}

void MqttPairBroker::Listen(const std::string& topic) {
  if (listening_.count(topic) != 0) return;
  auto listener = std::make_shared<mqtt::Listener>();
  listener->handler = [this](const std::string& name) { Arrived(name); };
  listening_.emplace(topic, listener);
  // Registered before the filter is held, so that no retained message slips in between.
  link().Register(kSubscriber, listener, topic, topic);
  link().WantFilter(kSubscriber, FilterOf(topic));
}

void MqttPairBroker::StopListening(const std::string& topic) {
  auto it = listening_.find(topic);
  if (it == listening_.end()) return;
  listening_.erase(it);
  link().Unregister(kSubscriber, topic, topic);
  const std::string filter = FilterOf(topic);
  for (const auto& [other, listener] : listening_) {
    if (FilterOf(other) == filter) return;  // still held for another topic
  }
  link().DropFilter(kSubscriber, filter);
}

bool MqttPairBroker::up() const { return link().up(); }

void MqttPairBroker::Arrived(const std::string& topic) {
  if (listening_.count(topic) == 0 || !heard) return;
  // The newest message: notifications of one topic are one at a time, so a burst
  // comes as its last message.
  const mqtt::Message* message = link().Cached(topic);
  if (message == nullptr) return;
  const std::string payload = message->payload;  // the handler may call into the link
  heard(topic, payload);
}

}  // namespace vk::runtime
