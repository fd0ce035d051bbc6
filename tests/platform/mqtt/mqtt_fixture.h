#pragma once

// A real broker and the MQTT backend on it, on a loop of the test's own thread (no Qt):
// the connections are served while the test runs the loop or a call waits on its
// socket, and what they post runs when the test says so.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "broker.h"
#include "platform/mqtt/mqtt_server.h"
#include "task_queue.h"

namespace vk {

/// Values in test failures as the logs show them.
inline void PrintTo(const Value& value, std::ostream* out) { *out << value.Describe(); }

}  // namespace vk

namespace vk::test {

using namespace std::chrono_literals;

class MqttTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker.Start()) << broker.Log(); }

  /// A broker of its own that keeps its retained messages across a restart, started.
  static std::unique_ptr<Broker> PersistentBroker() {
    BrokerOptions options;
    options.persistence = true;
    auto persistent = std::make_unique<Broker>(options);
    EXPECT_TRUE(persistent->Start()) << persistent->Log();
    return persistent;
  }

  /// The backend's settings for this test's broker (or `on`), with short reconnection
  /// waits.
  mqtt::MqttConfig Config() const { return Config(broker); }
  mqtt::MqttConfig Config(const Broker& on) const {
    mqtt::MqttConfig c;
    c.host = "127.0.0.1";
    c.port = on.port();
    c.client_id = "varkelon-test-" + std::to_string(::getpid());
    c.reconnect_min = 50ms;
    c.reconnect_max = 200ms;
    return c;
  }

  /// A server whose events land in `events` (as standard error shows them) when the
  /// queue runs.
  std::unique_ptr<mqtt::MqttServer> Server(const mqtt::MqttConfig& config) {
    return std::make_unique<mqtt::MqttServer>(
        config, queue, [this](const mqtt::LinkEvent& e) { events.push_back(e.Line()); });
  }
  std::unique_ptr<mqtt::MqttServer> Server() { return Server(Config()); }

  /// Waits (at most 5 s) until the server's connection is up. A pass first: a broker
  /// stopped since the loop last ran has left its end on the socket.
  bool Up(mqtt::MqttServer& server) {
    queue.RunOnce(0ms, false);
    return queue.RunUntil([&] { return server.link().up(); }, 5000ms);
  }

  /// Polls `condition` while the loop runs (every 20 ms at least) until it holds or
  /// `limit` has passed: the connections go on meanwhile, as in a host.
  template <class Condition>
  bool WaitUntil(Condition condition, std::chrono::milliseconds limit) {
    return queue.RunUntil(condition, limit);
  }

  /// The broker's own clients, while the loop serves the connections (the posted tasks
  /// wait for the test to run them).
  ToolRun MosquittoPub(const Broker& on, std::vector<std::string> args) {
    return test::MosquittoPub(on, std::move(args), Serving());
  }
  ToolRun MosquittoSub(const Broker& on, const std::string& topic, int count, int seconds,
                       std::vector<std::string> more = {}) {
    return test::MosquittoSub(on, topic, count, seconds, std::move(more), Serving());
  }
  WhileWaiting Serving() {
    return [this] { queue.RunOnce(10ms, false); };
  }

  /// A data-access object, connected.
  std::unique_ptr<OrviDataAccess> Access(mqtt::MqttServer& server) {
    auto access = server.CreateDataAccess();
    access->Connect();
    return access;
  }

  std::string Topic(const std::string& station, const std::string& channel) const {
    return "varkelon/" + station + "/" + channel;
  }

  WaitingQueue queue;
  Broker broker;
  std::vector<std::string> events;
};

}  // namespace vk::test
