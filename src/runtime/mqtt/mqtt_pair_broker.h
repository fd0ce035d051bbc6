#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/mqtt/mqtt_server.h"
#include "runtime/pair/pair_broker.h"

namespace vk::runtime {

/// The pair's broker on the MQTT server's first connection, the one that carries the
/// host's STATE: the lease published without waiting (MqttLink::PublishNoWait), a topic
/// heard through a subscription of its own (its parent level's filter, which covers it),
/// each arrival read from the connection's cache on the UI thread. The server must
/// outlive it.
class MqttPairBroker : public pair::PairBroker {
 public:
  explicit MqttPairBroker(mqtt::MqttServer& server);
  ~MqttPairBroker() override;
  MqttPairBroker(const MqttPairBroker&) = delete;
  MqttPairBroker& operator=(const MqttPairBroker&) = delete;

  void Publish(const std::string& topic, const std::string& payload, bool retain) override;
  void Listen(const std::string& topic) override;
  void StopListening(const std::string& topic) override;
  bool up() const override;
  void ForgetDelivered() override { server_.ForgetDelivered(); }

  /// The subscriber the pair holds its filters as: none of the server's objects (those
  /// count up from 1).
  static constexpr mqtt::MqttLink::Subscriber kSubscriber = ~mqtt::MqttLink::Subscriber{0};

 private:
  void Arrived(const std::string& topic);
  mqtt::MqttLink& link() const;

  mqtt::MqttServer& server_;
  std::map<std::string, std::shared_ptr<mqtt::Listener>> listening_;  // by topic
};

}  // namespace vk::runtime
