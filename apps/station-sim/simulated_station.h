#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/mqtt/mqtt_config.h"

struct mosquitto;
struct mosquitto_message;

namespace vk::station {

/// What a station tells: lines for standard output ("[NAME] ..."), and the cause when
/// an attempt to connect failed (the loop says each cause once on standard error).
struct StationOutput {
  std::function<void(const std::string& line)> print;
  std::function<void(const std::string& station, const std::string& cause)> cannot_connect;
};

/// One inspection station on the broker, as a real one behaves (docs/mqtt.md): a
/// client of its own whose will sets its status to 0; on every connection it
/// publishes its status and a first pair of records; it publishes a new pair with a
/// rising counter in element 0 on every PublishRecords(); it declares its Data_FromPlc
/// and Handshake_FromPlc arrays (zeros) when the broker holds none a second after a
/// connection; it tells every record it receives.
///
/// The station has no thread: a StationLoop drives its client (libmosquitto's
/// external loop) and calls every member from its one thread.
class SimulatedStation {
 public:
  using Clock = std::chrono::steady_clock;

  SimulatedStation(std::string name, const mqtt::MqttConfig& config, std::string client_id,
                   int16_t status, StationOutput& output);
  ~SimulatedStation();
  SimulatedStation(const SimulatedStation&) = delete;
  SimulatedStation& operator=(const SimulatedStation&) = delete;

  /// Sets up the client (login, TLS, will); false with the reason.
  bool Create(std::string& error);
  /// Starts an attempt to connect without waiting for it (the first, or after a
  /// loss); false when it failed at once, the cause then told.
  bool Connect();
  /// The client's socket, -1 while it has none.
  int socket() const;
  bool want_write() const;
  /// Serve the socket: a read when it is readable, a write when writable, the
  /// keep-alive now and then. False when the connection ended (the cause told).
  bool Read();
  bool Write();
  bool Misc();
  /// True once the broker accepted this attempt; false again when it ended.
  bool connected() const { return connected_; }
  /// An attempt that has waited `limit` for the broker's answer is given up.
  bool AttemptOverdue(Clock::time_point now, std::chrono::milliseconds limit) const;
  /// Ends the attempt or connection (the socket closed) and tells `cause` when given.
  void Drop(const std::string& cause);

  /// A new Data_ToPlc and Handshake_ToPlc record (retained, QoS 1).
  void PublishRecords();
  /// The status again (retained, QoS 1), so that it stays young.
  void PublishStatus();
  /// Declares the FromPlc arrays the broker does not hold, once per connection, when
  /// the station has been connected for a second (the retained ones have come by then).
  void DeclareMissing(Clock::time_point now);
  /// Sets the status to 0 and disconnects (the will is not sent on a clean end); the
  /// loop then writes what is queued.
  void Leave();

  const std::string& name() const { return name_; }

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message);
  bool Served(int rc, int saved_errno);
  void Print(const std::string& line);
  void Publish(const std::string& channel, const std::string& payload);
  std::string Topic(const std::string& channel) const;
  std::string Where() const;

  std::string name_;
  mqtt::MqttConfig config_;
  std::string client_id_;
  int16_t status_;
  StationOutput& output_;
  mosquitto* mosq_ = nullptr;
  bool attempted_ = false;  // an attempt was made once: later ones reconnect
  bool connected_ = false;
  bool refused_ = false;  // the broker refused this attempt (its reason told)
  Clock::time_point attempt_started_;
  Clock::time_point connected_at_;
  int16_t counter_ = 0;
  bool seen_data_ = false, seen_hand_ = false;
  bool declare_due_ = false;
};

}  // namespace vk::station
