#include "simulated_station.h"

#include <mosquitto.h>

#include <cerrno>
#include <vector>

#include "platform/mqtt/mqtt_client.h"
#include "platform/mqtt/payload.h"
#include "platform/sim/sim_process.h"
#include "platform/value.h"

namespace vk::station {

namespace {

/// A record of `length` elements with `counter` in element 0.
std::string Record(int length, int16_t counter) {
  std::vector<int16_t> elements(static_cast<size_t>(length), 0);
  elements[0] = counter;
  return mqtt::EncodeArray(Value::Int16Array(std::move(elements)));
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Join(const std::string& prefix, const std::string& rest) {
  return prefix.empty() ? rest : prefix + "/" + rest;
}

}  // namespace

SimulatedStation::SimulatedStation(std::string name, const mqtt::MqttConfig& config,
                                   std::string client_id, int16_t status, TaskQueue& queue,
                                   std::function<void(const std::string&)> print)
    : name_(std::move(name)),
      config_(config),
      client_id_(std::move(client_id)),
      status_(status),
      queue_(queue),
      print_(std::move(print)) {}

SimulatedStation::~SimulatedStation() {
  Leave();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

std::string SimulatedStation::Topic(const std::string& channel) const {
  return Join(config_.topic_prefix, name_ + "/" + channel);
}

bool SimulatedStation::Start(std::string& error) {
  mosq_ = mosquitto_new(client_id_.c_str(), true, this);
  if (mosq_ == nullptr) {
    error = "cannot create the MQTT client: " + mqtt::ClientErrorText(MOSQ_ERR_ERRNO, errno);
    return false;
  }
  if (!mqtt::ConfigureClient(mosq_, config_, error)) return false;
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_disconnect_callback_set(mosq_, OnDisconnect);
  mosquitto_message_callback_set(mosq_, OnMessage);
  mosquitto_reconnect_delay_set(mosq_, 1, 4, true);
  // A station that dies (killed, cut off) reads as not in order.
  const std::string status = Topic("Status");
  int rc = mosquitto_will_set(mosq_, status.c_str(), 1, "0", 1, true);
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keep_alive_s);
  }
  int saved = errno;
  if (rc != MOSQ_ERR_SUCCESS) {
    // Not fatal: the library's thread keeps trying.
    Print("cannot connect to " + config_.host + ":" + std::to_string(config_.port) + ": " +
          mqtt::ClientErrorText(rc, saved) + "; retrying");
  }
  rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    error = "cannot start the MQTT client: " + mqtt::ClientErrorText(rc, errno);
    return false;
  }
  started_ = true;
  return true;
}

void SimulatedStation::Print(const std::string& line) {
  auto print = print_;
  std::string text = "[" + name_ + "] " + line;
  queue_.Post([print, text] { print(text); });
}

void SimulatedStation::Publish(const std::string& channel, const std::string& payload) {
  if (!connected_) return;
  const std::string topic = Topic(channel);
  mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                    1, true);
}

void SimulatedStation::OnConnect(mosquitto* m, void* self, int rc) {
  auto* s = static_cast<SimulatedStation*>(self);
  if (rc != 0) {
    s->Print(std::string("the broker refused the connection: ") + mosquitto_connack_string(rc));
    return;
  }
  s->connected_at_ms_ = NowMs();
  s->seen_data_ = false;
  s->seen_hand_ = false;
  s->declare_due_ = true;  // a broker that lost its messages gets them again
  s->connected_ = true;
  s->Print("connected to " + s->config_.host + ":" + std::to_string(s->config_.port));
  for (const char* channel : {"Data_FromPlc", "Handshake_FromPlc"}) {
    const std::string topic = s->Topic(channel);
    mosquitto_subscribe(m, nullptr, topic.c_str(), 1);
  }
  // The counters belong to the UI thread.
  s->queue_.Post([s] {
    s->PublishStatus();
    s->PublishRecords();
  });
}

void SimulatedStation::OnDisconnect(mosquitto*, void* self, int rc) {
  auto* s = static_cast<SimulatedStation*>(self);
  s->connected_ = false;
  if (rc != 0) s->Print("connection lost: " + mqtt::ClientErrorText(rc, errno) + "; reconnecting");
}

void SimulatedStation::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* s = static_cast<SimulatedStation*>(self);
  if (message == nullptr || message->topic == nullptr) return;
  std::string topic = message->topic;
  std::string channel = topic.substr(topic.rfind('/') + 1);
  if (channel == "Data_FromPlc") s->seen_data_ = true;
  if (channel == "Handshake_FromPlc") s->seen_hand_ = true;
  std::string payload(static_cast<const char*>(message->payload),
                      message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0);
  s->Print("received " + channel + " " + mqtt::Excerpt(payload));
}

void SimulatedStation::PublishRecords() {
  if (!connected_) return;
  counter_ = sim::NextCounter(counter_);
  Publish("Data_ToPlc", Record(sim::kDataLength, counter_));
  Publish("Handshake_ToPlc", Record(sim::kHandLength, counter_));
  Print("sent Data_ToPlc and Handshake_ToPlc " + std::to_string(counter_));
}

void SimulatedStation::PublishStatus() { Publish("Status", std::to_string(status_)); }

void SimulatedStation::DeclareMissing() {
  if (!declare_due_ || !connected_ || NowMs() - connected_at_ms_ < 1000) return;
  declare_due_ = false;
  if (!seen_data_) {
    Publish("Data_FromPlc", Record(sim::kDataLength, 0));
    Print("declared Data_FromPlc with " + std::to_string(sim::kDataLength) + " zeros");
  }
  if (!seen_hand_) {
    Publish("Handshake_FromPlc", Record(sim::kHandLength, 0));
    Print("declared Handshake_FromPlc with " + std::to_string(sim::kHandLength) + " zeros");
  }
}

void SimulatedStation::Leave() {
  if (!started_) return;
  started_ = false;
  bool was_connected = connected_;
  if (was_connected) {
    const std::string topic = Topic("Status");
    mosquitto_publish(mosq_, nullptr, topic.c_str(), 1, "0", 1, true);
  }
  mosquitto_disconnect(mosq_);
  // A client that never got through may sit in its reconnection wait.
  mosquitto_loop_stop(mosq_, !was_connected);
  connected_ = false;
}

}  // namespace vk::station
