#include "runtime/mqtt/mqtt_pair_broker.h"

namespace vk::runtime {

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
  // Registered before the topic is subscribed, so that no retained message slips in
  // between; the topic itself, no wildcard (the link keeps only what it subscribed).
  link().Register(kSubscriber, listener, topic, topic);
  link().WantFilter(kSubscriber, topic);
}

void MqttPairBroker::StopListening(const std::string& topic) {
  auto it = listening_.find(topic);
  if (it == listening_.end()) return;
  listening_.erase(it);
  link().Unregister(kSubscriber, topic, topic);
  link().DropFilter(kSubscriber, topic);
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
