/*
 * Plays one inspection station as an MQTT client on libmosquitto's external loop, without a thread
 * of its own. Connect makes a new client and starts an attempt; Read, Write and Misc then let the
 * library work on the socket, and it calls OnConnect, OnMessage and OnDisconnect from inside them.
 * Their results pass through Served, which destroys the client through Drop once the connection is
 * over. `mosq_` is null between attempts, and `connected_` decides whether anything is published.
 * Since no member takes a lock, all calls must come from one thread at a time.
 */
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
  // `length` must be at least 1, since element 0 is written without a check. Record(4, 7) holds 7,
  // 0, 0, 0.
  std::vector<int16_t> elements(static_cast<size_t>(length), 0);
  elements[0] = counter;
  return mqtt::EncodeArray(Value::Int16Array(std::move(elements)));
}

// An empty prefix adds no slash, because a leading '/' would make an empty first topic level.
// "plant" and "S1/Status" give "plant/S1/Status".
std::string Join(const std::string& prefix, const std::string& rest) {
  return prefix.empty() ? rest : prefix + "/" + rest;
}

}  // namespace

SimulatedStation::SimulatedStation(std::string name, const mqtt::MqttConfig& config,
                                   std::string client_id, int16_t status, StationOutput& output)
    : name_(std::move(name)),
      config_(config),
      client_id_(std::move(client_id)),
      status_(status),
      output_(output) {}

SimulatedStation::~SimulatedStation() {
  // Destroying a client that is still connected sends no DISCONNECT, so the broker publishes the
  // will. Leave is the way to a clean end.
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

std::string SimulatedStation::Topic(const std::string& channel) const {
  return Join(config_.topic_prefix, name_ + "/" + channel);
}

std::string SimulatedStation::Where() const {
  return config_.host + ":" + std::to_string(config_.port);
}

bool SimulatedStation::Create(std::string& error) {
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  // The clean session (true) leaves no subscriptions on the broker between connections, so
  // OnConnect subscribes each time. `this` comes back as `self` in the callbacks, so the station
  // must stay at one address while the client exists.
  mosq_ = mosquitto_new(client_id_.c_str(), true, this);
  if (mosq_ == nullptr) {
    error = "cannot create the MQTT client: " + mqtt::ClientErrorText(MOSQ_ERR_ERRNO, errno);
    return false;
  }
  // On a failure from here on the half-made client stays in `mosq_`; Drop, the next Create or the
  // destructor frees it.
  if (!mqtt::ConfigureClient(mosq_, config_, error)) return false;
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_disconnect_callback_set(mosq_, OnDisconnect);
  mosquitto_message_callback_set(mosq_, OnMessage);
  // A station that dies (killed, cut off) reads as not in order.
  const std::string status = Topic("Status");
  // The will travels in the CONNECT packet, so it must be set before connecting. It is retained,
  // so that readers who subscribe after the station died also get the 0.
  int rc = mosquitto_will_set(mosq_, status.c_str(), 1, "0", 1, true);
  if (rc != MOSQ_ERR_SUCCESS) {
    error = std::string("the will is refused: ") + mosquitto_strerror(rc);
    return false;
  }
  return true;
}

bool SimulatedStation::Connect() {
  // A new client for every attempt: nothing of an attempt that failed or a
  // connection that ended lingers in the next one.
  std::string error;
  if (!Create(error)) {
    Drop(error);
    return false;
  }
  connected_ = false;
  // Left over from an earlier refusal, this flag would make Served swallow the cause of a later
  // failure.
  refused_ = false;
  attempt_started_ = Clock::now();
  int rc = mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keep_alive_s);
  // Taken at once, before another call can overwrite errno. Success here only means the attempt is
  // under way; OnConnect tells whether the broker accepted it.
  int saved = errno;
  if (rc != MOSQ_ERR_SUCCESS) {
    Drop(mqtt::ClientErrorText(rc, saved));
    return false;
  }
  return true;
}

int SimulatedStation::socket() const { return mosq_ != nullptr ? mosquitto_socket(mosq_) : -1; }

bool SimulatedStation::want_write() const {
  return mosq_ != nullptr && mosquitto_want_write(mosq_);
}

bool SimulatedStation::AttemptOverdue(Clock::time_point now,
                                      std::chrono::milliseconds limit) const {
  return mosq_ != nullptr && !connected_ && now - attempt_started_ >= limit;
}

bool SimulatedStation::Read() {
  if (mosq_ == nullptr) return false;
  int saved = 0;
  int rc = mqtt::ReadWaiting(mosq_, saved);
  return Served(rc, saved);
}

bool SimulatedStation::Write() {
  if (mosq_ == nullptr) return false;
  int saved = 0;
  int rc = mqtt::WriteWaiting(mosq_, saved);
  return Served(rc, saved);
}

bool SimulatedStation::Misc() {
  if (mosq_ == nullptr) return false;
  int rc = mosquitto_loop_misc(mosq_);
  return Served(rc, errno);
}

bool SimulatedStation::Served(int rc, int saved_errno) {
  // Success alone is not enough: after Leave the library closes the socket without an error. That
  // case reaches Drop with an empty cause and ends silently.
  if (rc == MOSQ_ERR_SUCCESS && socket() >= 0) return true;
  // The library has closed the socket (and said so through OnDisconnect), or the
  // station left.
  std::string cause;
  // OnConnect has already told the reason of a refusal, so the error that follows it is not told
  // again.
  if (rc != MOSQ_ERR_SUCCESS && !refused_) cause = mqtt::ClientErrorText(rc, saved_errno);
  Drop(cause);
  return false;
}

void SimulatedStation::Drop(const std::string& cause) {
  bool was_connected = connected_;
  connected_ = false;
  if (!cause.empty()) {
    if (was_connected) {
      Print("connection lost: " + cause + "; reconnecting");
    } else if (output_.cannot_connect) {
      output_.cannot_connect(name_, "cannot connect to " + Where() + ": " + cause);
    }
  }
  if (mosq_ != nullptr) {
    mosquitto_destroy(mosq_);  // closes its socket
    // Null marks the station as without a client, which Read, Write, Misc, Leave and the
    // destructor test before they touch it.
    mosq_ = nullptr;
  }
}

void SimulatedStation::Print(const std::string& line) {
  if (output_.print) output_.print("[" + name_ + "] " + line);
}

void SimulatedStation::Publish(const std::string& channel, const std::string& payload) {
  // Without a connection the message is discarded, not queued; OnConnect publishes the current
  // status and a new pair of records anyway.
  if (!connected_) return;
  const std::string topic = Topic(channel);
  mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                    1, true);
}

void SimulatedStation::OnConnect(mosquitto* m, void* self, int rc) {
  auto* s = static_cast<SimulatedStation*>(self);
  if (rc != 0) {
    // Only noted here. The library is still using the client during a callback, so destroying it
    // has to wait until Served sees the result.
    s->refused_ = true;
    if (s->output_.cannot_connect) {
      s->output_.cannot_connect(s->name_,
                                "the broker at " + s->Where() +
                                    " refused the connection: " + mosquitto_connack_string(rc));
    }
    return;
  }
  s->connected_at_ = Clock::now();
  // Cleared before subscribing, so that only what the broker sends on this connection counts for
  // DeclareMissing.
  s->seen_data_ = false;
  s->seen_hand_ = false;
  s->declare_due_ = true;  // a broker that lost its messages gets them again
  // Must be set before the publishing calls below, as Publish does nothing while it is false.
  s->connected_ = true;
  s->Print("connected to " + s->Where());
  for (const char* channel : {"Data_FromPlc", "Handshake_FromPlc"}) {
    const std::string topic = s->Topic(channel);
    mosquitto_subscribe(m, nullptr, topic.c_str(), 1);
  }
  s->PublishStatus();
  s->PublishRecords();
}

void SimulatedStation::OnDisconnect(mosquitto*, void* self, int) {
  static_cast<SimulatedStation*>(self)->connected_ = false;
}

void SimulatedStation::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* s = static_cast<SimulatedStation*>(self);
  if (message == nullptr || message->topic == nullptr) return;
  std::string topic = message->topic;
  // The part after the last '/': "plant/S1/Data_FromPlc" gives "Data_FromPlc". A topic without a
  // slash is taken whole, since npos + 1 is 0.
  std::string channel = topic.substr(topic.rfind('/') + 1);
  if (channel == "Data_FromPlc") s->seen_data_ = true;
  if (channel == "Handshake_FromPlc") s->seen_hand_ = true;
  std::string payload(static_cast<const char*>(message->payload),
                      message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0);
  s->Print("received " + channel + " " + mqtt::Excerpt(payload));
}

void SimulatedStation::PublishRecords() {
  if (!connected_) return;
  // The counter belongs to the station, not to the connection: it runs on after a reconnect. Both
  // records of a pair carry the same value.
  counter_ = sim::NextCounter(counter_);
  Publish("Data_ToPlc", Record(sim::kDataLength, counter_));
  Publish("Handshake_ToPlc", Record(sim::kHandLength, counter_));
  Print("sent Data_ToPlc and Handshake_ToPlc " + std::to_string(counter_));
}

void SimulatedStation::PublishStatus() { Publish("Status", std::to_string(status_)); }

void SimulatedStation::DeclareMissing(Clock::time_point now) {
  // Connected at 5.0 s, a call at 5.4 s returns with the flag still set, and one at 6.0 s goes on.
  // Calls must therefore be repeated until the second has passed.
  if (!declare_due_ || !connected_ || now - connected_at_ < std::chrono::seconds(1)) return;
  declare_due_ = false;
  // Zeros are sent only when nothing came, since they are retained and would replace the last
  // array the broker holds.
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
  if (mosq_ == nullptr) return;
  if (connected_) {
    const std::string topic = Topic("Status");
    // Queued before the disconnect, so the 0 goes out first. The client stays alive here, because
    // the loop still has to write both.
    mosquitto_publish(mosq_, nullptr, topic.c_str(), 1, "0", 1, true);
    mosquitto_disconnect(mosq_);  // a clean end: no will
    connected_ = false;
  } else {
    Drop("");
  }
}

}  // namespace vk::station
