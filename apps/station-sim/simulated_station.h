#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/mqtt/mqtt_config.h"
#include "platform/server.h"

struct mosquitto;
struct mosquitto_message;

namespace vk::station {

/// One inspection station on the broker, as a real one behaves (docs/mqtt.md): a
/// client of its own whose will sets its status to 0; on every connection it
/// publishes its status and a first pair of records; it publishes a new pair with a
/// rising counter in element 0 on every PublishRecords(); it declares its Data_FromPlc and
/// Handshake_FromPlc arrays (zeros) when the broker holds none a second after a
/// connection; it reports every record it receives. libmosquitto's thread
/// connects and reconnects; `print` is called on the UI thread (through `queue`).
class SimulatedStation {
 public:
  SimulatedStation(std::string name, const mqtt::MqttConfig& config, std::string client_id,
                   int16_t status, TaskQueue& queue, std::function<void(const std::string&)> print);
  ~SimulatedStation();
  SimulatedStation(const SimulatedStation&) = delete;
  SimulatedStation& operator=(const SimulatedStation&) = delete;

  /// Starts connecting; false with the reason when the client cannot be set up.
  /// The station must stay alive while the UI thread's queue may run its tasks.
  bool Start(std::string& error);
  /// A new Data_ToPlc and Handshake_ToPlc record (retained, QoS 1).
  void PublishRecords();
  /// The status again (retained, QoS 1), so that it stays young.
  void PublishStatus();
  /// Declares the FromPlc arrays the broker does not hold, once per connection, when
  /// the station has been connected for a second (the retained ones have come by then).
  void DeclareMissing();
  /// Sets the status to 0 and disconnects (the will is not sent on a clean end).
  void Leave();

  const std::string& name() const { return name_; }

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  void Print(const std::string& line);
  void Publish(const std::string& channel, const std::string& payload);
  std::string Topic(const std::string& channel) const;

  std::string name_;
  mqtt::MqttConfig config_;
  std::string client_id_;
  int16_t status_;
  TaskQueue& queue_;
  std::function<void(const std::string&)> print_;
  mosquitto* mosq_ = nullptr;
  bool started_ = false;
  int16_t counter_ = 0;
  std::atomic<bool> connected_{false};
  std::atomic<int64_t> connected_at_ms_{0};  // steady clock
  std::atomic<bool> seen_data_{false}, seen_hand_{false};
  std::atomic<bool> declare_due_{false};
};

}  // namespace vk::station
