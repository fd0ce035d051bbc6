#pragma once

// A libmosquitto client for the benchmarks' own stations and subscribers.

#include <mosquitto.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vk::bench {

/// A libmosquitto client on its own thread, with TCP_NODELAY as the backend sets it;
/// a benchmark without its broker cannot measure, so a failed connection ends it.
struct MqttClient {
  mosquitto* m = nullptr;
  explicit MqttClient(int port, const char* id, void* user = nullptr) {
    m = mosquitto_new(id, true, user);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
      std::fprintf(stderr, "cannot connect %s\n", id);
      std::exit(1);
    }
  }
  ~MqttClient() {
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, false);
    mosquitto_destroy(m);
  }
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;
  /// Retained, QoS 1, as stations publish.
  void Publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                      1, true);
  }
};

}  // namespace vk::bench
