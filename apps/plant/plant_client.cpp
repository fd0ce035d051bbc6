/*
 * Drives one libmosquitto client from timers and a socket watch on the caller's loop. Attempt
 * makes a new client and starts to connect, Watch ties its socket to the loop, and Serve moves the
 * bytes, from which libmosquitto calls OnConnect and OnMessage. Misc runs every second for the
 * keep-alive and the connect timeout. Failures from all of these end in Lost, which destroys the
 * client and arms the timer for the next Attempt, until Stop sets `stopped_`.
 */
#include "plant_client.h"

#include <mosquitto.h>

#include <cerrno>

#include "platform/mqtt/mqtt_client.h"

namespace vk::plant {

namespace {

constexpr std::chrono::milliseconds kMisc{1000};  // keep-alive pings, overdue attempts

}  // namespace

PlantClient::PlantClient(mqtt::MqttConfig config, std::vector<std::string> filters, EventLoop& loop,
                         MessageHandler on_message, EventHandler on_event)
    : config_(std::move(config)),
      filters_(std::move(filters)),
      loop_(loop),
      on_message_(std::move(on_message)),
      on_event_(std::move(on_event)),
      wait_(config_.reconnect_min) {
  retry_ = loop_.MakeTimer([this] { Attempt(); });
  misc_ = loop_.MakeTimer([this] { Misc(); });
}

PlantClient::~PlantClient() {
  Stop();
  watch_.reset();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

std::string PlantClient::Where() const { return config_.host + ":" + std::to_string(config_.port); }

bool PlantClient::Create(std::string& error) {
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  // `true` asks for a clean session; `this` comes back as `self` in the static callbacks.
  mosq_ = mosquitto_new(config_.client_id.c_str(), true, this);
  if (mosq_ == nullptr) {
    error = "cannot create the MQTT client: " + mqtt::ClientErrorText(MOSQ_ERR_ERRNO, errno);
    return false;
  }
  if (!mqtt::ConfigureClient(mosq_, config_, error)) return false;
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_message_callback_set(mosq_, OnMessage);
  return true;
}

// The client made here only brings faults of the configuration to the caller; Attempt replaces it.
bool PlantClient::Start(std::string& error) {
  if (!Create(error)) return false;
  stopped_ = false;
  // A delay of zero still goes through the loop, so no event is told from within Start.
  retry_->StartIn(std::chrono::milliseconds(0));
  misc_->StartIn(kMisc);
  return true;
}

void PlantClient::Stop() {
  stopped_ = true;
  retry_->Stop();
  misc_->Stop();
  if (mosq_ != nullptr && connected_) {
    mosquitto_disconnect(mosq_);
    // The loop no longer serves this socket, so output still waiting, such as the DISCONNECT, is
    // pushed out here.
    mosquitto_loop_write(mosq_, 1);
  }
  connected_ = false;
  watch_.reset();
  fd_ = -1;
}

void PlantClient::Attempt() {
  if (stopped_) return;
  // A new client for every attempt: nothing of one that failed lingers in the next.
  std::string error;
  if (!Create(error)) {
    Lost(error);
    return;
  }
  refused_ = false;
  attempt_started_ = std::chrono::steady_clock::now();
  int rc = mosquitto_connect_async(mosq_, config_.host.c_str(), config_.port, config_.keep_alive_s);
  // Saved at once, because later calls may change errno.
  int saved = errno;
  if (rc != MOSQ_ERR_SUCCESS) {
    Lost(mqtt::ClientErrorText(rc, saved));
    return;
  }
  Watch();
}

void PlantClient::Watch() {
  int fd = mosq_ != nullptr ? mosquitto_socket(mosq_) : -1;
  if (fd != fd_) {
    watch_.reset();
    fd_ = fd;
    if (fd >= 0) watch_ = loop_.Watch(fd, [this](unsigned ready) { Serve(ready); });
  }
  // Write interest is on only while output waits; a socket is nearly always writable, and the loop
  // would otherwise call Serve without pause.
  if (watch_) watch_->SetWantWrite(mosquitto_want_write(mosq_));
}

void PlantClient::Serve(unsigned ready) {
  if (mosq_ == nullptr) return;
  int rc = MOSQ_ERR_SUCCESS;
  if ((ready & EventLoop::kReadable) != 0) rc = mosquitto_loop_read(mosq_, 1);
  if (rc == MOSQ_ERR_SUCCESS && (ready & EventLoop::kWritable) != 0) {
    rc = mosquitto_loop_write(mosq_, 1);
  }
  int saved = errno;
  if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) {
    // After a refusal the broker's reason, kept by OnConnect, says more than the error of the
    // read.
    Lost(refused_ ? reason_ : mqtt::ClientErrorText(rc, saved));
    return;
  }
  Watch();
}

void PlantClient::Misc() {
  if (stopped_) return;
  // Armed again before the early returns, so the check goes on between attempts too.
  misc_->StartIn(kMisc);
  if (mosq_ == nullptr || fd_ < 0) return;
  // `connected_` turns true only when the broker accepts, so this also ends an attempt whose
  // socket opened but got no answer.
  if (!connected_ &&
      std::chrono::steady_clock::now() - attempt_started_ >= config_.connect_timeout) {
    Lost("no answer from the broker");
    return;
  }
  int rc = mosquitto_loop_misc(mosq_);
  int saved = errno;
  if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(mosq_) < 0) {
    Lost(mqtt::ClientErrorText(rc, saved));
    return;
  }
  Watch();
}

void PlantClient::Lost(const std::string& cause) {
  const bool was_connected = connected_;
  connected_ = false;
  watch_.reset();
  // The system may give the next socket the same number; with the old value kept, Watch would see
  // no change and leave the new socket unwatched.
  fd_ = -1;
  if (mosq_ != nullptr) {
    mosquitto_destroy(mosq_);  // closes its socket
    mosq_ = nullptr;
  }
  reason_ = cause;
  std::string line = was_connected
                         ? "connection to " + Where() + " lost: " + cause + "; reconnecting"
                         : "cannot connect to " + Where() + ": " + cause + "; retrying";
  // A lost connection is told each time, a failed attempt only when its line differs from the last
  // one.
  if (on_event_ && (was_connected || line != last_told_)) on_event_(line);
  last_told_ = was_connected ? "" : line;
  if (stopped_) return;
  retry_->StartIn(wait_);
  // With a minimum of 1 s and a maximum of 30 s the waits are 1, 2, 4, 8, 16, 30, 30 s; OnConnect
  // sets them back to the minimum.
  wait_ = std::min(wait_ * 2, config_.reconnect_max);
}

void PlantClient::OnConnect(mosquitto* m, void* self, int rc) {
  auto* c = static_cast<PlantClient*>(self);
  if (rc != 0) {
    // Only noted here: the client must not be destroyed inside its own callback, so Serve calls
    // Lost once the read has returned.
    c->refused_ = true;
    c->reason_ = std::string("refused: ") + mosquitto_connack_string(rc);
    return;
  }
  c->connected_ = true;
  c->wait_ = c->config_.reconnect_min;
  c->last_told_.clear();
  c->reason_.clear();
  // At QoS 1 a message may arrive twice, so the handler has to bear repeats.
  for (const std::string& filter : c->filters_) mosquitto_subscribe(m, nullptr, filter.c_str(), 1);
  if (c->on_event_) c->on_event_("connected to " + c->Where());
}

void PlantClient::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto* c = static_cast<PlantClient*>(self);
  if (message == nullptr || message->topic == nullptr || !c->on_message_) return;
  // Taken by length, as the payload need not end in a zero byte; an empty one gives an empty
  // string.
  std::string payload(static_cast<const char*>(message->payload),
                      message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0);
  c->on_message_(message->topic, payload);
}

}  // namespace vk::plant
