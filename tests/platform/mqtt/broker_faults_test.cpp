// The MQTT backend when the broker fails or a neighbour on it misbehaves: a frozen
// broker, several connections, a broker that crashes with a write in flight, retained
// junk, a spoofed state, a second client with our id. Against a real mosquitto and its
// own command-line clients.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "mqtt_fixture.h"
#include "platform/mqtt/mqtt_errors.h"

namespace vk::test {
namespace {

using mqtt::mqtterr::kNotAcknowledged;
using mqtt::mqtterr::kNotAnswering;
using Clock = std::chrono::steady_clock;

std::string Station(int n) { return "M1_StampInspection_" + std::to_string(n); }

/// A server on `connections` connections with one station on each (M1_StampInspection_1
/// on the first, ...), every one up, and a data-access object per station that has read
/// its station's Data_ToPlc (so that each station's subscription is settled).
class FourConnections : public MqttTest {
 protected:
  void Start(int connections) {
    mqtt::MqttConfig config = Config();
    config.connections = connections;
    server = Server(config);
    for (int i = 1; i <= connections; ++i) {
      ASSERT_EQ(0, MosquittoPub(broker, {"-r", "-t", Topic(Station(i), "Data_ToPlc"), "-m",
                                         "[" + std::to_string(i) + "]"})
                       .exit_code);
    }
    ASSERT_TRUE(queue.RunUntil(
        [&] {
          for (int i = 1; i <= connections; ++i) {
            if (!server->LinkOf(Station(i)).up()) return false;
          }
          return true;
        },
        5000ms));
    for (int i = 1; i <= connections; ++i) {
      objects.push_back(Access(*server));
      ASSERT_EQ(Value::Int16Array({static_cast<int16_t>(i)}),
                objects.back()->ReadWithTimeout(Station(i) + "\\Data_ToPlc", 3));
    }
    std::vector<mqtt::MqttLink*> links;
    for (int i = 1; i <= connections; ++i) links.push_back(&server->LinkOf(Station(i)));
    std::sort(links.begin(), links.end());
    ASSERT_EQ(links.end(), std::unique(links.begin(), links.end())) << "a station each";
  }

  RuntimeError WriteOf(int station, int timeout_s = 1) {
    return ErrorOf([&] {
      objects[static_cast<size_t>(station - 1)]->SetValueWithTimeout(
          Station(station) + "\\Data_FromPlc", static_cast<int16_t>(timeout_s),
          Value::Int16Array({7, 7}));
    });
  }

  std::unique_ptr<mqtt::MqttServer> server;
  std::vector<std::unique_ptr<OrviDataAccess>> objects;
};

TEST_F(FourConnections, OneTimeOutHoldsEveryConnectionToTheBrokerUntilAnyHearsFromIt) {
  // Given four connections to one broker, a station on each, and live records for the
  // other stations waiting unread in their connections' sockets when the broker
  // freezes: the first write should take its time-out of 1 s, and the writes of the
  // three other stations should then fail at once as not answering (what the broker
  // had sent before it froze is no sign that it answers); told once for the broker.
  // Once it runs again, every connection should write again.
  Start(4);
  for (int i = 2; i <= 4; ++i) {
    // Not served: it waits in the socket of its station's connection.
    ASSERT_EQ(
        0,
        test::MosquittoPub(broker, {"-t", Topic(Station(i), "Data_ToPlc"), "-m", "[9]"}).exit_code);
  }
  broker.Pause();
  auto started = Clock::now();
  EXPECT_EQ(kNotAcknowledged, WriteOf(1).number());
  EXPECT_GE(Clock::now() - started, 1000ms);
  queue.RunOnce(20ms, false);  // the loop goes on between the ticks, as in a host
  started = Clock::now();
  for (int i = 2; i <= 4; ++i) {
    RuntimeError e = WriteOf(i);
    EXPECT_EQ(kNotAnswering, e.number()) << i << ": " << e.description();
    EXPECT_FALSE(server->LinkOf(Station(i)).answering()) << i;
  }
  EXPECT_LT(Clock::now() - started, 300ms);
  broker.Resume();
  ASSERT_TRUE(queue.RunUntil(
      [&] {
        for (int i = 1; i <= 4; ++i) {
          if (!server->LinkOf(Station(i)).answering()) return false;
        }
        return true;
      },
      5000ms));
  for (int i = 1; i <= 4; ++i) {
    objects[static_cast<size_t>(i - 1)]->SetValueWithTimeout(Station(i) + "\\Data_FromPlc", 3,
                                                             Value::Int16Array({8, 8}));
  }
  queue.RunPending();
  const std::string broker_at = "the broker at 127.0.0.1:" + broker.Port();
  const auto told = [&](const std::string& what) {
    return std::count_if(events.begin(), events.end(), [&](const std::string& line) {
      size_t at = line.find(broker_at);
      return at != std::string::npos && line.compare(at + broker_at.size(), what.size(), what) == 0;
    });
  };
  EXPECT_EQ(1, told(" is not answering: ")) << ::testing::PrintToString(events);
  EXPECT_EQ(1, told(" answers again")) << ::testing::PrintToString(events);
}

TEST_F(MqttTest, TheHostsBeatsRunBetweenTheSlicesOfEveryWaitForTheBroker) {
  // Given a hook for the host's beats and a frozen broker, a write that waits its
  // time-out of 1.5 s should run the hook all the while, never more than 100 ms
  // apart; a call into the hook from inside itself should not happen.
  auto server = Server();
  std::vector<Clock::time_point> beats;
  int depth = 0, deepest = 0;
  server->SetDuringWaits([&] {
    deepest = std::max(deepest, ++depth);
    beats.push_back(Clock::now());
    --depth;
  });
  ASSERT_TRUE(Up(*server));
  auto access = Access(*server);
  broker.Pause();
  beats.clear();
  auto started = Clock::now();
  EXPECT_EQ(kNotAcknowledged, ErrorOf([&] {
                                access->SetValueWithTimeout(Station(1) + "\\Data_FromPlc", 1,
                                                            Value::Int16Array({1}));
                              }).number());
  auto ended = Clock::now();
  ASSERT_FALSE(beats.empty());
  Clock::time_point last = started;
  auto longest = Clock::duration::zero();
  for (Clock::time_point beat : beats) {
    longest = std::max(longest, beat - last);
    last = beat;
  }
  longest = std::max(longest, ended - last);
  EXPECT_LT(longest, 100ms) << beats.size() << " beats";
  EXPECT_EQ(1, deepest);
  broker.Resume();
}

}  // namespace
}  // namespace vk::test
