// The MQTT backend when the broker fails or a neighbour on it misbehaves: a frozen
// broker, several connections, a broker that crashes with a write in flight, retained
// junk, a spoofed state, a second client with our id. Against a real mosquitto and its
// own command-line clients.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <signal.h>

#include <sstream>
#include <thread>

#include "child_process.h"
#include "mqtt_fixture.h"
#include "peers.h"
#include "platform/mqtt/delivered.h"
#include "platform/mqtt/mqtt_errors.h"

namespace vk::test {
namespace {

using mqtt::mqtterr::kNotAcknowledged;
using mqtt::mqtterr::kNotAnswering;
using Clock = std::chrono::steady_clock;

std::string Station(int n) { return "M1_StampInspection_" + std::to_string(n); }

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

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

TEST_F(FourConnections, AStopWaitsForNoFarewellFromABrokerThatDoesNotAnswer) {
  // Given four connections held as not answering (the broker froze, a write timed out):
  // a stop should send each connection's offline without waiting for its
  // acknowledgement (up to 1 s each, one after another: a host's stop held 4 s).
  Start(4);
  broker.Pause();
  EXPECT_EQ(kNotAcknowledged, WriteOf(1).number());
  objects.clear();
  auto started = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - started, 500ms);
  broker.Resume();
}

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

TEST_F(MqttTest, AStatusReadRightAfterASubscriptionAnswersWhatTheBrokerRetains) {
  // Given a station whose status 1 the broker retains and whose Data_ToPlc is a
  // record of 60 kB, and the broker's bytes slowed to 100 kB/s on their way: a new
  // object that reads Data_ToPlc and then at once the status should read 1, never 0,
  // however long the record takes to come; a station whose status nobody ever
  // published reads 0.
  ASSERT_EQ(0,
            MosquittoPub(broker, {"-r", "-t", Topic(Station(1), "Status"), "-m", "1"}).exit_code);
  std::string big = "[1" + std::string(30000, ' ') + std::string(30000, ' ') + "]";
  ASSERT_TRUE(PublishMany(
      broker, 1, [](int) { return "varkelon/" + Station(1) + "/Data_ToPlc"; }, big, true));
  Proxy slow(broker.port(), 100000);
  mqtt::MqttConfig config = Config();
  config.port = slow.port();
  auto server = Server(config);
  ASSERT_TRUE(Up(*server));
  for (int round = 0; round < 3; ++round) {
    auto runtime = server->CreateRuntime();
    auto access = Access(*server);
    access->Subscribe(Station(1) + "\\Data_ToPlc");
    EXPECT_EQ(Value::Int16(1), runtime->ErrorStatus(Station(1), 5)) << round;
    EXPECT_EQ(Value::Int16(0), runtime->ErrorStatus(Station(2), 5)) << round;
  }
}

TEST_F(MqttTest, ANeighboursTopicsBesideAStationNeverReachTheHost) {
  // Given 10,000 retained topics one level under a station's own (PREFIX/STATION/junk-N)
  // and 300 of 99,999 bytes under another, the host should subscribe only the topics
  // the control uses, keep nothing of the others, and find what the broker holds on
  // its own: the status, the declared FromPlc array (no "holds no retained message"),
  // with nothing dropped by the broker for it.
  ASSERT_TRUE(PublishMany(
      broker, 10000, [](int i) { return "varkelon/" + Station(1) + "/junk-" + std::to_string(i); },
      "[0]", true));
  // What a wildcard subscriber gets there.
  ToolRun all = test::MosquittoSub(broker, Topic(Station(1), "+"), 10000, 20, {"--retained-only"});
  EXPECT_EQ(10000, std::count(all.out.begin(), all.out.end(), '\n')) << all.err;
  ASSERT_TRUE(PublishMany(
      broker, 300, [](int i) { return "varkelon/" + Station(2) + "/big-" + std::to_string(i); },
      "[" + std::string(99997, '0') + "]", true));
  for (int i : {1, 2}) {
    ASSERT_EQ(0,
              MosquittoPub(broker, {"-r", "-t", Topic(Station(i), "Status"), "-m", "1"}).exit_code);
    ASSERT_EQ(0,
              MosquittoPub(broker, {"-r", "-t", Topic(Station(i), "Data_FromPlc"), "-m", "[0,0]"})
                  .exit_code);
  }
  auto server = Server();
  ASSERT_TRUE(Up(*server));
  auto runtime = server->CreateRuntime();
  auto access = Access(*server);
  for (int i : {1, 2}) {
    access->Subscribe(Station(i) + "\\Data_ToPlc");
    EXPECT_EQ(Value::Int16(1), runtime->ErrorStatus(Station(i), 5)) << i;
    EXPECT_EQ(Value::Int16Array({0, 0}), access->ReadWithTimeout(Station(i) + "\\Data_FromPlc", 5));
  }
  for (const std::string& topic : server->link().BrokerFilters()) {
    EXPECT_EQ(std::string::npos, topic.find_first_of("+#")) << topic;
  }
  EXPECT_EQ(6u, server->link().BrokerFilters().size());
  queue.RunUntil([] { return false; }, 300ms);  // whatever would come, came
  EXPECT_LE(server->link().KeptTopics(), 6u);
  EXPECT_EQ(std::string::npos, broker.Log().find("Outgoing messages are being dropped"))
      << broker.Log().substr(0, 2000);
}

TEST_F(MqttTest, TheRecordInFlightWhenTheBrokerCrashedIsPutBack) {
  // Given a persistent broker that saved Data_FromPlc [1], then froze with the write of
  // [2] under way and was killed before it acknowledged it: the write should fail as
  // not connected, and once the broker is back with its save, the host should put
  // [2], the newest record it has, back in place of [1].
  auto owned = PersistentBroker();
  Broker& persistent = *owned;
  auto server = Server(Config(persistent));
  ASSERT_TRUE(Up(*server));
  auto access = Access(*server);
  const std::string name = Station(1) + "\\Data_FromPlc";
  access->SetValueWithTimeout(name, 3, Value::Int16Array({1}));
  persistent.Stop();  // saves [1]
  ASSERT_TRUE(persistent.Start()) << persistent.Log();
  ASSERT_TRUE(Up(*server));
  const auto reads = [&](const Value& value) {
    try {
      return access->ReadWithTimeout(name, 1) == value;
    } catch (const RuntimeError&) {
      return false;
    }
  };
  ASSERT_TRUE(WaitUntil([&] { return reads(Value::Int16Array({1})); }, 5000ms));
  persistent.Pause();
  std::thread crash([&] {
    std::this_thread::sleep_for(300ms);
    persistent.Kill();
  });
  RuntimeError e = ErrorOf([&] { access->SetValueWithTimeout(name, 5, Value::Int16Array({2})); });
  crash.join();
  EXPECT_EQ(mqtt::mqtterr::kNotConnected, e.number()) << e.description();
  EXPECT_NE(std::string::npos, e.description().find("before the broker acknowledged"))
      << e.description();
  ASSERT_TRUE(persistent.Start()) << persistent.Log();
  ASSERT_TRUE(WaitUntil([&] { return reads(Value::Int16Array({2})); }, 5000ms))
      << ::testing::PrintToString(events);
  EXPECT_EQ("[2]\n", MosquittoSub(persistent, Topic(Station(1), "Data_FromPlc"), 1, 5).out);
}

/// The lines "TOPIC PAYLOAD" a subscriber printed, in their order.
std::vector<std::pair<std::string, std::string>> Lines(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    size_t blank = line.find(' ');
    if (blank != std::string::npos)
      lines.emplace_back(line.substr(0, blank), line.substr(blank + 1));
  }
  return lines;
}

TEST_F(MqttTest, AfterABrokerRestartEachConnectionPutsBackFirstThenSaysOnline) {
  // Given two connections, a station on each with its records delivered, and a broker
  // restarted without its retained messages: a subscriber that was there before the
  // host came back should see, for each connection, its station's records put back
  // and the station's pointer to its state before that state's online, each
  // connection's state on a topic of its own (the first's is the host's).
  mqtt::MqttConfig config = Config();
  config.connections = 2;
  config.host_id = "line-7";
  auto server = Server(config);
  ASSERT_TRUE(queue.RunUntil(
      [&] { return server->LinkOf(Station(1)).up() && server->LinkOf(Station(2)).up(); }, 5000ms));
  ASSERT_NE(&server->LinkOf(Station(1)), &server->LinkOf(Station(2)));
  auto access = Access(*server);
  for (int i : {1, 2}) {
    access->SetValueWithTimeout(Station(i) + "\\Data_FromPlc", 3,
                                Value::Int16Array({static_cast<int16_t>(40 + i)}));
  }
  broker.Kill();
  ASSERT_TRUE(broker.Start()) << broker.Log();
  // The subscriber comes first: the loop does not run meanwhile, so the host waits.
  TempDir out;
  ChildProcess sub("/usr/bin/mosquitto_sub",
                   {"-h", "127.0.0.1", "-p", broker.Port(), "-t", "varkelon/#", "-v", "-W", "4"},
                   out);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(queue.RunUntil(
      [&] {
        return server->LinkOf(Station(1)).up() && server->LinkOf(Station(2)).up() &&
               Contains(sub.Out(), "connection/2/STATE {\"online\":true") &&
               Contains(sub.Out(), "line-7/STATE {\"online\":true");
      },
      5000ms))
      << sub.Out();
  sub.Wait(6s);
  auto lines = Lines(sub.Out());
  auto first = [&](const std::string& topic, const std::string& start) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].first == topic && lines[i].second.rfind(start, 0) == 0) return i;
    }
    return lines.size();
  };
  const std::string states[] = {"varkelon/host/line-7/STATE",
                                "varkelon/host/line-7/connection/2/STATE"};
  for (int i : {1, 2}) {
    const std::string& state = states[i - 1];
    size_t online = first(state, "{\"online\":true");
    size_t record = first(Topic(Station(i), "Data_FromPlc"), "[" + std::to_string(40 + i) + "]");
    size_t pointer =
        first("varkelon/host/line-7/station/" + Station(i),
              "{\"state\":\"" + state + "\",\"connection\":" + std::to_string(i) + "}");
    ASSERT_LT(online, lines.size()) << sub.Out();
    EXPECT_LT(record, online) << i << "\n" << sub.Out();
    EXPECT_LT(pointer, online) << i << "\n" << sub.Out();
  }
}

TEST_F(MqttTest, OnlyTheStationsOfALostConnectionReadOffline) {
  // Given two connections through a cable the test owns, a station on each: when only
  // the first connection's cable is cut, its state (the host's) should read offline
  // once the host has noticed, while the second's stays online and its station's
  // records go on; once the cable is back, both are online again.
  Proxy cable(broker.port());
  mqtt::MqttConfig config = Config();
  config.port = cable.port();
  config.connections = 2;
  config.host_id = "line-7";
  config.keep_alive_s = 5;
  auto server = Server(config);
  ASSERT_TRUE(queue.RunUntil(
      [&] { return server->LinkOf(Station(1)).up() && server->LinkOf(Station(2)).up(); }, 5000ms));
  auto access = Access(*server);
  access->SetValueWithTimeout(Station(2) + "\\Data_FromPlc", 3, Value::Int16Array({1}));
  const std::string host = "varkelon/host/line-7/STATE";
  const std::string second = "varkelon/host/line-7/connection/2/STATE";
  auto retained = [&](const std::string& topic) {
    return MosquittoSub(broker, topic, 1, 2, {"--retained-only"}).out;
  };
  ASSERT_TRUE(WaitUntil([&] { return Contains(retained(second), "\"online\":true"); }, 5000ms));
  cable.Cut(0);  // the first connection, made first
  ASSERT_TRUE(WaitUntil([&] { return !server->LinkOf(Station(1)).up(); }, 15000ms));
  ASSERT_TRUE(WaitUntil([&] { return Contains(retained(host), "\"online\":false"); }, 5000ms))
      << retained(host);
  EXPECT_TRUE(Contains(retained(second), "\"online\":true")) << retained(second);
  access->SetValueWithTimeout(Station(2) + "\\Data_FromPlc", 3, Value::Int16Array({2}));
  cable.Mend(0);
  ASSERT_TRUE(WaitUntil([&] { return Contains(retained(host), "\"online\":true"); }, 10000ms))
      << retained(host);
  EXPECT_TRUE(Contains(retained(second), "\"online\":true")) << retained(second);
}

TEST_F(MqttTest, ASpoofedStateIsPutRightAtOnceAndTold) {
  // Given the host online, a state planted by another client (online with a time far
  // ahead, then offline) should be replaced by the host's own at once, each told as
  // another client's writing; one who keeps writing there is put right at most three
  // times in ten seconds.
  mqtt::MqttConfig config = Config();
  config.host_id = "line-7";
  auto server = Server(config);
  ASSERT_TRUE(Up(*server));
  const std::string topic = "varkelon/host/line-7/STATE";
  auto retained = [&] { return MosquittoSub(broker, topic, 1, 2, {"--retained-only"}).out; };
  std::string own;
  ASSERT_TRUE(WaitUntil(
      [&] {
        own = retained();
        return Contains(own, "\"online\":true");
      },
      5000ms));
  for (const char* planted :
       {"{\"online\":true,\"timestamp\":9999999999999}", "{\"online\":false,\"timestamp\":1}"}) {
    ASSERT_EQ(0, MosquittoPub(broker, {"-r", "-t", topic, "-m", planted}).exit_code);
    ASSERT_TRUE(WaitUntil([&] { return retained() == own; }, 3000ms)) << planted << retained();
  }
  queue.RunPending();
  EXPECT_EQ(2, std::count_if(
                   events.begin(), events.end(),
                   [&](const std::string& line) {
                     return line.rfind("another client wrote the host's state on " + topic, 0) == 0;
                   }))
      << ::testing::PrintToString(events);
  // A third and a fourth at once: the fourth stands for the rest of the ten seconds.
  ASSERT_EQ(0, MosquittoPub(broker, {"-r", "-t", topic, "-m", "x"}).exit_code);
  ASSERT_TRUE(WaitUntil([&] { return retained() == own; }, 3000ms));
  ASSERT_EQ(0, MosquittoPub(broker, {"-r", "-t", topic, "-m", "y"}).exit_code);
  queue.RunUntil([] { return false; }, 500ms);
  EXPECT_EQ("y\n", retained());
}

TEST_F(MqttTest, TwoHostsWithOneClientIdBackOffInsteadOfThrowingEachOtherOff) {
  // Given two hosts with the same client id on one broker (a settings file copied to a
  // second computer), on MQTT 5 and on 3.1.1: the cause should be told as the client
  // id in use by another client, and they should back off rather than take the
  // connection from each other every quarter second: few sessions in six seconds.
  for (bool mqtt5 : {true, false}) {
    mqtt::MqttConfig config = Config();
    config.client_id = "line-7-copied";
    config.mqtt5 = mqtt5;
    config.taken_over_min = 1000ms;
    config.taken_over_max = 4000ms;
    config.short_session = 2000ms;
    events.clear();
    auto first = Server(config);
    ASSERT_TRUE(Up(*first));
    auto second = Server(config);
    queue.RunUntil([] { return false; }, 6000ms);
    queue.RunPending();
    const auto count = [&](const std::string& part) {
      return std::count_if(events.begin(), events.end(),
                           [&](const std::string& line) { return Contains(line, part); });
    };
    EXPECT_GE(count("the client id line-7-copied is used by another client: "), 1)
        << mqtt5 << ::testing::PrintToString(events);
    // Two hosts that fight throw each other off some 220 times a minute (over twenty
    // sessions in six seconds); backing off leaves about ten, a little more on a slow
    // machine (3.1.1 tells the cause only after three short sessions in a row).
    EXPECT_LE(count("connected to 127.0.0.1:"), 14) << mqtt5 << ::testing::PrintToString(events);
  }
}

TEST_F(MqttTest, ABrokerRestartedAgainAndAgainIsNoOtherClientWithOurId) {
  // Given a broker of 3.1.1 that crashes three times in a row, each time soon after the
  // host got its session (a crash loop), and refuses the host while it is down: that is
  // no other client with the host's id, so nothing should say so, nor back off.
  mqtt::MqttConfig config = Config();
  config.mqtt5 = false;
  auto server = Server(config);
  ASSERT_TRUE(Up(*server));
  for (int i = 0; i < 3; ++i) {
    broker.Kill();
    queue.RunUntil([] { return false; }, 300ms);  // attempts refused meanwhile
    ASSERT_TRUE(broker.Start()) << broker.Log();
    ASSERT_TRUE(queue.RunUntil([&] { return server->LinkOf(Station(1)).up(); }, 3000ms)) << i;
    queue.RunUntil([] { return false; }, 200ms);
  }
  queue.RunPending();
  for (const std::string& line : events)
    EXPECT_FALSE(Contains(line, "used by another client")) << line;
}

TEST_F(MqttTest, APutBackNeverReplacesWhatAnotherClientWroteWhileTheHostWasAway) {
  // Given records the host delivered, a broker restarted without its retained
  // messages, and, before the host is back, another client's record on one topic and
  // an older record of the host's own on another: the other client's should stand, the
  // older one of the host's be replaced by its newest, on MQTT 5 (the writes carry
  // the host's id and sequence) and on 3.1.1 (the payloads the host wrote tell).
  for (bool mqtt5 : {true, false}) {
    mqtt::MqttConfig config = Config();
    config.mqtt5 = mqtt5;
    auto server = Server(config);
    ASSERT_TRUE(Up(*server));
    auto access = Access(*server);
    const std::string data = Station(1) + "\\Data_FromPlc",
                      hand = Station(1) + "\\Handshake_FromPlc";
    for (int16_t counter : {1, 2}) {
      access->SetValueWithTimeout(data, 3, Value::Int16Array({counter}));
      access->SetValueWithTimeout(hand, 3, Value::Int16Array({counter}));
    }
    broker.Kill();
    ASSERT_TRUE(broker.Start()) << broker.Log();
    ASSERT_EQ(0, test::MosquittoPub(broker,
                                    {"-r", "-t", Topic(Station(1), "Data_FromPlc"), "-m", "[9,9]"})
                     .exit_code);
    ASSERT_EQ(0, test::MosquittoPub(broker, {"-r", "-t", Topic(Station(1), "Handshake_FromPlc"),
                                             "-m", mqtt5 ? "[2]" : "[1]"})
                     .exit_code);
    ASSERT_TRUE(Up(*server));
    ASSERT_TRUE(WaitUntil(
        [&] {
          try {
            return access->ReadWithTimeout(hand, 1) == Value::Int16Array({2});
          } catch (const RuntimeError&) {
            return false;
          }
        },
        5000ms))
        << mqtt5 << ::testing::PrintToString(events);
    queue.RunUntil([] { return false; }, 300ms);
    EXPECT_EQ("[9,9]\n", MosquittoSub(broker, Topic(Station(1), "Data_FromPlc"), 1, 5).out)
        << mqtt5;
    EXPECT_EQ(Value::Int16Array({9, 9}), access->ReadWithTimeout(data, 1)) << mqtt5;
    EXPECT_EQ("[2]\n", MosquittoSub(broker, Topic(Station(1), "Handshake_FromPlc"), 1, 5).out);
  }
}

/// The access rules docs/mqtt.md ships: its text block that starts with `first`.
std::string ShippedRules(const std::string& first) {
  const std::string doc = ReadFile(VARKELON_SOURCE_DIR "/docs/mqtt.md");
  size_t start = doc.find("```text\n" + first);
  if (start == std::string::npos) return "";
  start += 8;
  return doc.substr(start, doc.find("```", start) - start);
}

TEST_F(MqttTest, TheShippedAccessRulesLetTheLineWorkAndKeepTheHostsStateToTheHost) {
  // Given a broker with logins and exactly the access rules docs/mqtt.md ships, the
  // host logged in as line-7 and a station as M1_StampInspection_1, on MQTT 5 and on
  // 3.1.1: the station's status and record should reach the host, the host's record
  // the station, the host's state say online (its marks come back: reads settle), and
  // a station that writes the host's state should change nothing.
  const std::string rules = ShippedRules("# The access rules of a line");
  ASSERT_NE("", rules);
  TempDir dir;
  WriteFile(dir.File("acl"), rules);
  WriteFile(dir.File("host-password"), "host-secret\n");
  ASSERT_EQ(0, RunTool("/usr/bin/mosquitto_passwd",
                       {"-b", "-c", dir.File("passwords"), "line-7", "host-secret"})
                   .exit_code);
  ASSERT_EQ(0, RunTool("/usr/bin/mosquitto_passwd",
                       {"-b", dir.File("passwords"), Station(1), "station-secret"})
                   .exit_code);
  BrokerOptions options;
  options.allow_anonymous = false;
  options.listener_lines = {"password_file " + dir.File("passwords"),
                            "acl_file " + dir.File("acl")};
  Broker guarded(options);
  ASSERT_TRUE(guarded.Start()) << guarded.Log();
  const std::vector<std::string> as_station = {"-u", Station(1), "-P", "station-secret"};
  auto station = [&](std::vector<std::string> args) {
    args.insert(args.begin(), as_station.begin(), as_station.end());
    return MosquittoPub(guarded, args).exit_code;
  };
  ASSERT_EQ(0, station({"-r", "-t", Topic(Station(1), "Status"), "-m", "1"}));
  ASSERT_EQ(0, station({"-r", "-t", Topic(Station(1), "Data_ToPlc"), "-m", "[3]"}));
  for (bool mqtt5 : {true, false}) {
    mqtt::MqttConfig config = Config(guarded);
    config.username = "line-7";
    config.password_file = dir.File("host-password");
    config.host_id = "line-7";
    config.mqtt5 = mqtt5;
    auto server = Server(config);
    ASSERT_TRUE(Up(*server)) << guarded.Log();
    auto runtime = server->CreateRuntime();
    auto access = Access(*server);
    EXPECT_EQ(Value::Int16(1), runtime->ErrorStatus(Station(1), 3)) << mqtt5;
    EXPECT_EQ(Value::Int16Array({3}), access->ReadWithTimeout(Station(1) + "\\Data_ToPlc", 3));
    access->SetValueWithTimeout(Station(1) + "\\Data_FromPlc", 3, Value::Int16Array({4, 4}));
    std::vector<std::string> sub = as_station;
    sub.push_back("--retained-only");
    EXPECT_EQ("[4,4]\n", MosquittoSub(guarded, Topic(Station(1), "Data_FromPlc"), 1, 3, sub).out);
    const std::string state = "varkelon/host/line-7/STATE";
    std::string own;
    ASSERT_TRUE(WaitUntil(
        [&] {
          own = MosquittoSub(guarded, state, 1, 2, sub).out;
          return Contains(own, "\"online\":true");
        },
        5000ms))
        << own << guarded.Log();
    station({"-r", "-t", state, "-m", "{\"online\":false,\"timestamp\":1}"});
    queue.RunUntil([] { return false; }, 300ms);
    EXPECT_EQ(own, MosquittoSub(guarded, state, 1, 2, sub).out);
    queue.RunPending();
    // Kept out by the broker: the host had nothing to put right.
    EXPECT_EQ(0, std::count_if(events.begin(), events.end(),
                               [](const std::string& line) {
                                 return Contains(line, "another client wrote the host's state");
                               }))
        << ::testing::PrintToString(events);
  }
}

TEST(DeliveredRecordsTest, AnOlderCopyIsPutBackOnceASessionAndAnotherWritersCopyStands) {
  // Given records delivered on two topics: an older copy of the host's own handed over
  // twice in one session should be put back once and counted once, and again in the
  // next session; a copy the host never wrote (another writer) should stand and end
  // the host's claim; a late live echo of an older write of its own changes nothing.
  mqtt::DeliveredRecords d;
  const auto none = [] { return mqtt::DeliveredRecords::Origin(); };
  mqtt::DeliveredRecords::Acknowledged(d.Writing("a"), "[1]", 0);
  mqtt::DeliveredRecords::Acknowledged(d.Writing("a"), "[2]", 0);
  mqtt::DeliveredRecords::Acknowledged(d.Writing("b"), "[5]", 0);
  for (int session = 0; session < 2; ++session) {
    for (int copy = 0; copy < 2; ++copy) {
      mqtt::DeliveredRecords::Verdict v = d.Arrived("a", "[1]", true, none);
      ASSERT_NE(nullptr, v.keep) << session << copy;
      EXPECT_EQ("[2]", *v.keep);
      EXPECT_EQ(copy == 0, v.put_back) << session << copy;
      if (v.put_back) d.PutBack(*v.record);
    }
    EXPECT_EQ(1u, d.TakePutBack()) << session;
    d.SessionEnded();
  }
  EXPECT_EQ(nullptr, d.Arrived("a", "[1]", false, none).keep);   // a late echo
  EXPECT_EQ(nullptr, d.Arrived("a", "[2]", true, none).keep);    // the broker holds ours
  EXPECT_EQ(nullptr, d.Arrived("b", "[0,0]", true, none).keep);  // a station declared it anew
  EXPECT_EQ(nullptr, d.Arrived("b", "[1]", true, none).keep);    // not ours any more
}

}  // namespace
}  // namespace vk::test
