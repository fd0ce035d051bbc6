#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/mqtt/mqtt_config.h"

struct mosquitto;
struct mosquitto_message;

namespace vk::plant {

/// The plant page's own subscriber on the plant broker: one libmosquitto client driven
/// on the program's event loop (its socket watched, libmosquitto's external loop:
/// mosquitto_loop_read, _write and _misc), no thread. It subscribes `filters` on every
/// connection (a clean session, so the retained messages come anew), and after a loss
/// or a failed attempt tries again after reconnect_min, doubling up to reconnect_max.
/// It only reads: it publishes nothing and sets no will.
///
/// `on_message` gets every message, `on_event` the connection's events in words
/// ("connected to HOST:PORT", "cannot connect to HOST:PORT: ...; retrying", told once
/// per cause until it connects), both on the loop. The loop must outlive the client.
class PlantClient {
 public:
  using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;
  using EventHandler = std::function<void(const std::string& line)>;

  PlantClient(mqtt::MqttConfig config, std::vector<std::string> filters, EventLoop& loop,
              MessageHandler on_message, EventHandler on_event);
  ~PlantClient();
  PlantClient(const PlantClient&) = delete;
  PlantClient& operator=(const PlantClient&) = delete;

  /// Checks what every attempt would refuse (the login's and TLS's files); false with
  /// the reason. Else the first attempt starts at once.
  bool Start(std::string& error);
  /// Disconnects (nothing more is taken).
  void Stop();

  bool connected() const { return connected_; }
  /// Why it is not connected ("connecting", the last failure).
  const std::string& reason() const { return reason_; }

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  bool Create(std::string& error);
  void Attempt();
  void Serve(unsigned ready);
  void Misc();
  /// Watches the socket libmosquitto holds now (and whether it has output waiting).
  void Watch();
  /// The attempt or connection ended with `cause`: the client goes, the next attempt
  /// comes after the wait.
  void Lost(const std::string& cause);
  std::string Where() const;

  mqtt::MqttConfig config_;
  std::vector<std::string> filters_;
  EventLoop& loop_;
  MessageHandler on_message_;
  EventHandler on_event_;
  mosquitto* mosq_ = nullptr;
  int fd_ = -1;
  std::unique_ptr<EventLoop::SocketWatch> watch_;
  std::unique_ptr<EventLoop::LoopTimer> retry_, misc_;
  std::chrono::milliseconds wait_;
  std::chrono::steady_clock::time_point attempt_started_;
  bool connected_ = false;
  bool refused_ = false;
  bool stopped_ = false;
  std::string reason_ = "connecting";
  std::string last_told_;
};

}  // namespace vk::plant
