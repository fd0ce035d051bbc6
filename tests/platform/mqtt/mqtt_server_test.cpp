// The communication server on a real mosquitto broker, checked against the broker's
// own command-line clients.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mqtt_fixture.h"
#include "platform/mqtt/mqtt_errors.h"

namespace vk::test {
namespace {

using mqtt::mqtterr::kBadName;
using mqtt::mqtterr::kBadPayload;
using mqtt::mqtterr::kNotAcknowledged;
using mqtt::mqtterr::kNotConnected;
using mqtt::mqtterr::kNoValue;
using Clock = std::chrono::steady_clock;

const std::string kStation = "M1_StampInspection_1";
const std::string kDataToPlc = kStation + "\\Data_ToPlc";
const std::string kDataFromPlc = kStation + "\\Data_FromPlc";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(MqttTest, WritesAreRetainedJsonArraysAtQosOneOnTheStationsTopic) {
  // Given a write of a 16-bit and then a double array, a subscriber that comes later
  // should get the last one as a retained JSON array at QoS 1 on
  // varkelon/STATION/Data_FromPlc.
  auto server = Server();
  ASSERT_TRUE(Up(*server));
  auto access = Access(*server);
  access->SetValueWithTimeout(kDataFromPlc, 3, Value::Int16Array({5, 0, 7}));
  ToolRun sub =
      MosquittoSub(broker, Topic(kStation, "Data_FromPlc"), 1, 5, {"-q", "1", "-F", "%r %q %t %p"});
  EXPECT_EQ("1 1 varkelon/M1_StampInspection_1/Data_FromPlc [5,0,7]\n", sub.out) << sub.err;
  access->SetValueWithTimeout(kDataFromPlc, 3, Value::DoubleArray({1.5, -2.0}));
  sub = MosquittoSub(broker, Topic(kStation, "Data_FromPlc"), 1, 5);
  EXPECT_EQ("[1.5,-2]\n", sub.out) << sub.err;
}

TEST_F(MqttTest, PublicationsNotifyThroughTheQueueAndReadAsArrays) {
  // Given a subscription, each publication by mosquitto_pub should post one
  // notification (the handler runs only when the queue runs, never on the network
  // thread) and the read should give the array typed by its numbers; a retained
  // record published before the subscription should arrive with it.
  ASSERT_EQ(
      0,
      MosquittoPub(broker, {"-t", Topic(kStation, "Data_ToPlc"), "-m", "[9,8]", "-r"}).exit_code);
  auto server = Server();
  ASSERT_TRUE(Up(*server));
  auto access = Access(*server);
  std::vector<std::string> notified;
  access->SetNotifyHandler([&](const std::string& name) { notified.push_back(name); });
  access->Subscribe(kDataToPlc);
  ASSERT_TRUE(queue.RunUntil([&] { return !notified.empty(); }, 5000ms));
  EXPECT_EQ(std::vector<std::string>{kDataToPlc}, notified);
  EXPECT_EQ(Value::Int16Array({9, 8}), access->ReadWithTimeout(kDataToPlc, 3));

  struct Case {
    const char* payload;
    Value value;
  };
  const Case cases[] = {
      {"[17,0,3]", Value::Int16Array({17, 0, 3})},
      {"[70000,1]", Value::Int32Array({70000, 1})},
      {"[0.5,1]", Value::DoubleArray({0.5, 1.0})},
  };
  for (const Case& c : cases) {
    notified.clear();
    ASSERT_EQ(
        0, MosquittoPub(broker, {"-t", Topic(kStation, "Data_ToPlc"), "-m", c.payload}).exit_code);
    ASSERT_TRUE(queue.WaitForTask(5000ms)) << c.payload;
    EXPECT_TRUE(notified.empty()) << "notified before the queue ran";
    ASSERT_TRUE(queue.RunUntil([&] { return !notified.empty(); }, 5000ms)) << c.payload;
    EXPECT_EQ(Value(c.value), access->ReadWithTimeout(kDataToPlc, 3)) << c.payload;
    EXPECT_EQ(c.value.kind(), access->ReadWithTimeout(kDataToPlc, 3).kind());
  }
}

TEST_F(MqttTest, BadPayloadsRaiseNamingTopicAndFaultAndLoseNothing) {
  // Given payloads that are not a JSON array of numbers, the read should raise
  // kBadPayload naming the topic and the fault, the payload shown at most as its
  // first 60 characters escaped; a good record after them should read as usual.
  auto server = Server();
  ASSERT_TRUE(Up(*server));
  auto access = Access(*server);
  int notifications = 0;
  access->SetNotifyHandler([&](const std::string&) { ++notifications; });
  access->Subscribe(kDataToPlc);
  std::string big = broker.dir().File("big.json");
  WriteFile(big, "[" + std::string(100000, '1') + "]");
  struct Case {
    std::vector<std::string> how;
    const char* fault;
    std::string shown;
  };
  const Case cases[] = {
      {{"-m", "{\"counter\":1}"}, "a JSON object", "payload \"{\\\"counter\\\":1}\""},
      {{"-m", "\"17,0,3\""}, "a string", "payload \"\\\"17,0,3\\\"\""},
      {{"-m", "[1,[2]]"}, "element 1 is an array", "payload \"[1,[2]]\""},
      {{"-n"}, "the payload is empty", "payload \"\""},
      {{"-m", "[1,2"}, "not valid JSON", "payload \"[1,2\""},
      {{"-m", "[1,\n\x01]"}, "not valid JSON", "payload \"[1,\\x0a\\x01]\""},
      {{"-f", big}, "longer than 100000 bytes", "payload \"[" + std::string(59, '1') + "...\""},
  };
  for (const Case& c : cases) {
    int before = notifications;
    std::vector<std::string> args = {"-t", Topic(kStation, "Data_ToPlc")};
    args.insert(args.end(), c.how.begin(), c.how.end());
    ASSERT_EQ(0, MosquittoPub(broker, args).exit_code) << c.fault;
    ASSERT_TRUE(queue.RunUntil([&] { return notifications > before; }, 5000ms)) << c.fault;
    RuntimeError e = ErrorOf([&] { access->ReadWithTimeout(kDataToPlc, 3); });
    EXPECT_EQ(kBadPayload, e.number()) << e.description();
    EXPECT_EQ("MQTT", e.source());
    EXPECT_TRUE(Contains(e.description(), Topic(kStation, "Data_ToPlc"))) << e.description();
    EXPECT_TRUE(Contains(e.description(), c.fault)) << e.description();
    EXPECT_TRUE(Contains(e.description(), c.shown)) << e.description();
    EXPECT_LT(e.description().size(), 400u);
  }
  ASSERT_EQ(0,
            MosquittoPub(broker, {"-t", Topic(kStation, "Data_ToPlc"), "-m", "[4,5]"}).exit_code);
  ASSERT_TRUE(queue.RunUntil([&] { return notifications == 8; }, 5000ms));
  EXPECT_EQ(Value::Int16Array({4, 5}), access->ReadWithTimeout(kDataToPlc, 3));
}

TEST_F(MqttTest, AStationsReleaseRemovesOnlyItsOwnSubscriptions) {
  // Given objects of two stations sharing the one connection (and a second object
  // of station 2), releasing station 1's object should unsubscribe only station 1's
  // filter; station 2 should still be notified, station 1's handler never again;
  // station 2's filter should go with the last object that holds it.
  auto server = Server();
  ASSERT_TRUE(Up(*server));
  const std::string s2 = "M1_StampInspection_2";
  auto a = Access(*server);
  auto b = Access(*server);
  auto c = Access(*server);
  std::vector<std::string> seen_a, seen_b;
  a->SetNotifyHandler([&](const std::string& n) { seen_a.push_back(n); });
  b->SetNotifyHandler([&](const std::string& n) { seen_b.push_back(n); });
  a->Subscribe(kDataToPlc);
  b->Subscribe(s2 + "\\Data_ToPlc");
  c->Subscribe(s2 + "\\Handshake_ToPlc");
  std::set<std::string> both = {"varkelon/M1_StampInspection_1/+",
                                "varkelon/M1_StampInspection_2/+"};
  EXPECT_EQ(both, server->link().BrokerFilters());
  ASSERT_EQ(0, MosquittoPub(broker, {"-t", Topic(kStation, "Data_ToPlc"), "-m", "[1]"}).exit_code);
  ASSERT_TRUE(queue.WaitForTask(5000ms));  // posted, not yet run
  a.reset();
  ASSERT_EQ(0, MosquittoPub(broker, {"-t", Topic(s2, "Data_ToPlc"), "-m", "[2]"}).exit_code);
  ASSERT_TRUE(queue.RunUntil([&] { return !seen_b.empty(); }, 5000ms));
  EXPECT_TRUE(seen_a.empty()) << "a released object was notified";
  EXPECT_EQ(std::set<std::string>{"varkelon/M1_StampInspection_2/+"},
            server->link().BrokerFilters());
  b->Unsubscribe(s2 + "\\Data_ToPlc");
  EXPECT_EQ(std::set<std::string>{"varkelon/M1_StampInspection_2/+"},
            server->link().BrokerFilters());
  c.reset();
  EXPECT_TRUE(server->link().BrokerFilters().empty());
}

TEST_F(MqttTest, AllObjectsShareOneBrokerConnection) {
  // Given a runtime and three data-access objects of three stations, the broker
  // should have seen exactly one client connect.
  auto server = Server();
  ASSERT_TRUE(Up(*server));
  auto runtime = server->CreateRuntime();
  runtime->Start();
  std::vector<std::unique_ptr<OrviDataAccess>> objects;
  for (int i = 1; i <= 3; ++i) {
    objects.push_back(Access(*server));
    objects.back()->Subscribe("M1_StampInspection_" + std::to_string(i) + "\\Data_ToPlc");
    runtime->ErrorStatus("M1_StampInspection_" + std::to_string(i), 1);
  }
  std::string log = broker.Log();
  size_t clients = 0;
  for (size_t at = log.find("New client connected"); at != std::string::npos;
       at = log.find("New client connected", at + 1)) {
    ++clients;
  }
  EXPECT_EQ(1u, clients) << log;
}

/// The client ids the broker's log shows connecting, in order.
std::vector<std::string> ConnectedClients(const std::string& log) {
  std::vector<std::string> ids;
  std::regex connected("New client connected from [^ ]+ as ([^ ]+) ");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), connected);
       it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1]);
  }
  return ids;
}

TEST_F(MqttTest, StationsAreSpreadOverTheConnectionsEachWithItsOwnSubscriptions) {
  // Given Connections=3, six stations should go two to each connection (client ids
  // ID, ID-2, ID-3), each station's filter subscribed on its own connection only, a
  // message to every station should be notified, releasing one station should
  // unsubscribe only its filter on its connection, and only the first connection
  // should carry the host's state.
  mqtt::MqttConfig config = Config();
  config.connections = 3;
  auto server = Server(config);
  ASSERT_TRUE(queue.RunUntil(
      [&] {
        for (size_t i = 0; i < 3; ++i) {
          if (!server->LinkOf("M1_StampInspection_" + std::to_string(i + 1)).up()) return false;
        }
        return true;
      },
      5000ms));
  EXPECT_EQ(3u, server->connections());
  std::vector<std::unique_ptr<OrviDataAccess>> objects;
  int notified = 0;
  for (int i = 1; i <= 6; ++i) {
    objects.push_back(Access(*server));
    objects.back()->SetNotifyHandler([&](const std::string&) { ++notified; });
    objects.back()->Subscribe("M1_StampInspection_" + std::to_string(i) + "\\Data_ToPlc");
  }
  std::set<mqtt::MqttLink*> links;
  for (int i = 1; i <= 6; ++i) {
    const std::string station = "M1_StampInspection_" + std::to_string(i);
    mqtt::MqttLink& link = server->LinkOf(station);
    links.insert(&link);
    EXPECT_EQ(1u, link.BrokerFilters().count(Topic(station, "+"))) << station;
    EXPECT_EQ(2u, link.BrokerFilters().size()) << station;
    ASSERT_EQ(0, MosquittoPub(broker, {"-t", Topic(station, "Data_ToPlc"), "-m", "[1]"}).exit_code);
  }
  EXPECT_EQ(3u, links.size());
  ASSERT_TRUE(queue.RunUntil([&] { return notified == 6; }, 5000ms)) << notified;
  const std::string& id = config.client_id;
  std::vector<std::string> ids;  // the backend's, not mosquitto_pub's
  for (const std::string& client : ConnectedClients(broker.Log())) {
    if (client.rfind(id, 0) == 0) ids.push_back(client);
  }
  std::sort(ids.begin(), ids.end());  // they connect in parallel
  EXPECT_EQ((std::vector<std::string>{id, id + "-2", id + "-3"}), ids) << broker.Log();

  mqtt::MqttLink& of_first = server->LinkOf("M1_StampInspection_1");
  std::set<std::string> before = of_first.BrokerFilters();
  objects[0].reset();
  before.erase(Topic("M1_StampInspection_1", "+"));
  EXPECT_EQ(before, of_first.BrokerFilters());
  for (mqtt::MqttLink* link : links) {
    if (link != &of_first) {
      EXPECT_EQ(2u, link->BrokerFilters().size());
    }
  }
  EXPECT_EQ(server->state_topic(), server->link().config().state_topic);
  EXPECT_EQ("", server->LinkOf("M1_StampInspection_2").config().state_topic);
  EXPECT_EQ("{\"online\":true",
            MosquittoSub(broker, server->state_topic(), 1, 5).out.substr(0, 14));
}

TEST_F(MqttTest, WithoutASettingAConnectionIsOpenedPerHundredStations) {
  // Given the default Connections (0), 250 stations should take three connections,
  // 100, 100 and 50 stations, and a station should keep its connection.
  auto server = Server();
  std::map<mqtt::MqttLink*, int> load;
  for (int i = 1; i <= 250; ++i) ++load[&server->LinkOf("S" + std::to_string(i))];
  EXPECT_EQ(3u, server->connections());
  std::multiset<int> sizes;
  for (const auto& [link, n] : load) sizes.insert(n);
  EXPECT_EQ((std::multiset<int>{50, 100, 100}), sizes);
  EXPECT_EQ(&server->LinkOf("S7"), &server->LinkOf("S7"));
}

TEST_F(MqttTest, StationStatusFollowsItsRetainedTopicAndItsAge) {
  // Given no status, the station should read 0 at once (no wait for a station that
  // is not there); its retained status as published; a status that is not a number
  // raises; a status older than the age limit reads 0 until it is published again.
  mqtt::MqttConfig config = Config();
  config.status_max_age = 800ms;
  auto server = Server(config);
  ASSERT_TRUE(Up(*server));
  auto runtime = server->CreateRuntime();
  auto started = Clock::now();
  EXPECT_EQ(Value::Int16(0), runtime->ErrorStatus(kStation, 3));
  EXPECT_LT(Clock::now() - started, 1000ms);
  auto status = [&] { return runtime->ErrorStatus(kStation, 3); };
  auto publish = [&](const char* payload) {
    return MosquittoPub(broker, {"-t", Topic(kStation, "Status"), "-m", payload, "-r"}).exit_code;
  };
  ASSERT_EQ(0, publish("1"));
  ASSERT_TRUE(WaitUntil([&] { return status() == Value::Int16(1); }, 5000ms));
  auto arrived = Clock::now();
  ASSERT_EQ(0, publish("3"));
  ASSERT_TRUE(WaitUntil([&] { return status() == Value::Int16(3); }, 5000ms));
  ASSERT_EQ(0, publish("1"));
  ASSERT_TRUE(WaitUntil([&] { return status() == Value::Int16(1); }, 5000ms));
  arrived = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return status() == Value::Int16(0); }, 5000ms));
  EXPECT_GE(Clock::now() - arrived, 700ms);
  ASSERT_EQ(0, publish("1"));
  ASSERT_TRUE(WaitUntil([&] { return status() == Value::Int16(1); }, 5000ms));
  ASSERT_EQ(0, publish("in order"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        try {
          status();
          return false;
        } catch (const RuntimeError& e) {
          return e.number() == kBadPayload && Contains(e.description(), "Status");
        }
      },
      5000ms));
}

TEST_F(MqttTest, OnlyAWholeNumberIsAStatus) {
  // Given statuses published one after another, a whole number (also written 1.0 or
  // 1e0, and a negative one) should be answered as it is, and a number with a fraction
  // (1.4 or 0.6, which would round to 1, "in order") should raise as a bad payload.
  auto server = Server(Config());
  ASSERT_TRUE(Up(*server));
  auto runtime = server->CreateRuntime();
  static const struct {
    const char* payload;
    std::optional<int16_t> status;  // none: refused
  } cases[] = {
      {"1", 1},     {"1.4", std::nullopt},   {"1.0", 1}, {"0.6", std::nullopt},
      {"-47", -47}, {"2.5e0", std::nullopt}, {"1e0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    ASSERT_EQ(
        0,
        MosquittoPub(broker, {"-t", Topic(kStation, "Status"), "-m", c.payload, "-r"}).exit_code);
    EXPECT_TRUE(WaitUntil(
        [&] {
          try {
            const Value status = runtime->ErrorStatus(kStation, 3);
            return c.status && status == Value::Int16(*c.status);
          } catch (const RuntimeError& e) {
            return !c.status && e.number() == kBadPayload &&
                   Contains(e.description(), "not a whole number") &&
                   Contains(e.description(), c.payload);
          }
        },
        5000ms));
  }
}

TEST_F(MqttTest, AStaleStatusKeptAcrossABrokerRestartAgesOut) {
  // Given a persistent broker holding a station's retained status 1 while the station
  // is gone (no will was sent), after a restart the status should read 1 at first
  // and 0 once it is older than the age limit.
  auto owned = PersistentBroker();
  Broker& persistent = *owned;
  mqtt::MqttConfig config = Config(persistent);
  config.status_max_age = 1000ms;
  auto server = Server(config);
  ASSERT_TRUE(Up(*server));
  auto runtime = server->CreateRuntime();
  ASSERT_EQ(0,
            MosquittoPub(persistent, {"-t", Topic(kStation, "Status"), "-m", "1", "-r"}).exit_code);
  ASSERT_TRUE(
      WaitUntil([&] { return runtime->ErrorStatus(kStation, 1) == Value::Int16(1); }, 5000ms));
  persistent.Stop();
  ASSERT_TRUE(persistent.Start()) << persistent.Log();
  ASSERT_TRUE(Up(*server));
  auto reconnected = Clock::now();
  EXPECT_EQ(Value::Int16(1), runtime->ErrorStatus(kStation, 1));
  ASSERT_TRUE(
      WaitUntil([&] { return runtime->ErrorStatus(kStation, 1) == Value::Int16(0); }, 5000ms));
  EXPECT_GE(Clock::now() - reconnected, 900ms);
}

/// One line of mosquitto_sub -F "%t %U %p": topic, receive time (Unix seconds), payload.
struct Reception {
  std::string topic;
  double at;
  std::string payload;
};

std::vector<Reception> Receptions(const std::string& out) {
  std::vector<Reception> lines;
  std::istringstream in(out);
  Reception r;
  while (in >> r.topic >> r.at >> r.payload) lines.push_back(r);
  return lines;
}

double UnixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(MqttTest, AfterABrokerCrashTheLastDeliveredRecordsReplaceTheOlderCopiesAtOnce) {
  // Given a persistent broker that saved Data_FromPlc = [1] and Handshake_FromPlc =
  // [1], then took [2] and [2] (acknowledged) and was killed before saving them, a
  // restart hands every subscriber the older copies; the backend should put its own
  // back as soon as it is reconnected: a subscriber that came at the restart should
  // see [2] last on both topics, and the broker should hold [2]. A topic the broker
  // holds the delivered record on should not be written again.
  auto owned = PersistentBroker();
  Broker& persistent = *owned;
  auto server = Server(Config(persistent));
  ASSERT_TRUE(Up(*server));
  auto access = Access(*server);
  access->Subscribe(kDataToPlc);  // holds the station's topics
  const std::string kHandFromPlc = kStation + "\\Handshake_FromPlc";
  const std::string kSecond = "M1_StampInspection_2";
  auto other = Access(*server);
  other->Subscribe(kSecond + "\\Data_ToPlc");
  auto write = [&](const std::string& name, int16_t counter) {
    access->SetValueWithTimeout(name, 3, Value::Int16Array({counter}));
  };
  write(kDataFromPlc, 1);
  write(kHandFromPlc, 1);
  write(kSecond + "\\Data_FromPlc", 7);
  persistent.Stop();  // saves the three
  ASSERT_TRUE(persistent.Start()) << persistent.Log();
  ASSERT_TRUE(queue.RunUntil([&] { return server->link().BrokerFilters().size() == 2; }, 5000ms));
  ASSERT_TRUE(WaitUntil([&] { return server->link().up(); }, 5000ms));
  // Once reconnected, a write goes through when the broker answers.
  ASSERT_TRUE(WaitUntil(
      [&] {
        try {
          write(kDataFromPlc, 2);
          return true;
        } catch (const RuntimeError&) {
          return false;
        }
      },
      5000ms));
  write(kHandFromPlc, 2);
  persistent.Kill();
  ASSERT_TRUE(queue.RunUntil([&] { return !server->link().up(); }, 5000ms));
  ASSERT_TRUE(persistent.Start()) << persistent.Log();
  double restarted = UnixNow();
  ToolRun seen = MosquittoSub(persistent, "varkelon/+/+", 100, 3, {"-F", "%t %U %p"});
  std::vector<Reception> data, hand, second;
  for (const Reception& r : Receptions(seen.out)) {
    if (r.topic == Topic(kStation, "Data_FromPlc")) data.push_back(r);
    if (r.topic == Topic(kStation, "Handshake_FromPlc")) hand.push_back(r);
    if (r.topic == Topic(kSecond, "Data_FromPlc")) second.push_back(r);
  }
  for (const auto* channel : {&data, &hand}) {
    ASSERT_FALSE(channel->empty()) << seen.out << seen.err;
    EXPECT_EQ("[2]", channel->back().payload) << seen.out;
    if (channel->size() > 1) {
      EXPECT_EQ("[1]", channel->front().payload) << seen.out;
      RecordProperty(
          "stale_seen_for_ms",
          std::to_string(static_cast<int>((channel->back().at - channel->front().at) * 1000)));
    }
    RecordProperty("replaced_after_restart_ms",
                   std::to_string(static_cast<int>((channel->back().at - restarted) * 1000)));
  }
  EXPECT_EQ(1u, second.size()) << seen.out;  // held as delivered: not written again
  EXPECT_EQ("[2]\n", MosquittoSub(persistent, Topic(kStation, "Data_FromPlc"), 1, 5).out);
  EXPECT_EQ(Value::Int16Array({2}), access->ReadWithTimeout(kDataFromPlc, 3));
}

TEST_F(MqttTest, ABrokerThatLostEverythingGetsTheLastDeliveredRecordsBack) {
  // Given a broker without persistence that held the backend's Data_FromPlc [3] and
  // was killed, after the restart the backend should put [3] back (a station then
  // finds its last record, not nothing), and tell it once; a topic written by another
  // client since should not be put back.
  auto server = Server();
  ASSERT_TRUE(Up(*server));
  auto access = Access(*server);
  access->Subscribe(kDataToPlc);
  access->SetValueWithTimeout(kDataFromPlc, 3, Value::Int16Array({3}));
  const std::string kHandFromPlc = kStation + "\\Handshake_FromPlc";
  access->SetValueWithTimeout(kHandFromPlc, 3, Value::Int16Array({3}));
  ASSERT_EQ(0,
            MosquittoPub(broker, {"-t", Topic(kStation, "Handshake_FromPlc"), "-m", "[0,0]", "-r"})
                .exit_code);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return access->ReadWithTimeout(kHandFromPlc, 1) == Value::Int16Array({0, 0});
      },
      5000ms));
  broker.Kill();
  ASSERT_TRUE(queue.RunUntil([&] { return !server->link().up(); }, 5000ms));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(Up(*server));
  EXPECT_EQ(Value::Int16Array({3}), access->ReadWithTimeout(kDataFromPlc, 3));
  EXPECT_EQ("[3]\n", MosquittoSub(broker, Topic(kStation, "Data_FromPlc"), 1, 5).out);
  EXPECT_EQ("", MosquittoSub(broker, Topic(kStation, "Handshake_FromPlc"), 1, 1).out);
  queue.RunPending();
  EXPECT_EQ(1, std::count(events.begin(), events.end(),
                          "put back 1 record delivered before that the broker had lost or held "
                          "in an older copy"))
      << ::testing::PrintToString(events);
}

TEST_F(MqttTest, AWriteTheBrokerDoesNotAcknowledgeRaisesAfterItsTimeOut) {
  // Given a broker stopped with SIGSTOP, a write with a time-out of 1 s should raise
  // kNotAcknowledged after about that second, never report success; from then on
  // every write of any station, and a read that would wait for a new subscription,
  // should raise kNotAnswering at once while reads of the cache go on; once the
  // broker runs again its late acknowledgement should end that, and a write should
  // go through.
  auto server = Server();
  ASSERT_TRUE(Up(*server));
  auto access = Access(*server);
  access->Subscribe(kDataToPlc);
  ASSERT_EQ(
      0, MosquittoPub(broker, {"-t", Topic(kStation, "Data_ToPlc"), "-m", "[5]", "-r"}).exit_code);
  ASSERT_TRUE(WaitUntil(
      [&] {
        try {
          return access->ReadWithTimeout(kDataToPlc, 1) == Value::Int16Array({5});
        } catch (const RuntimeError&) {
          return false;
        }
      },
      5000ms));
  broker.Pause();
  auto started = Clock::now();
  RuntimeError e = ErrorOf([&] {
    access->SetValueWithTimeout(kDataFromPlc, 1, Value::Int16Array({1, 2}));
  });
  auto took = Clock::now() - started;
  EXPECT_EQ(kNotAcknowledged, e.number()) << e.description();
  EXPECT_TRUE(Contains(e.description(), Topic(kStation, "Data_FromPlc"))) << e.description();
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_FALSE(server->link().answering());

  started = Clock::now();
  std::vector<RuntimeError> at_once = {
      ErrorOf([&] { access->SetValueWithTimeout(kDataFromPlc, 1, Value::Int16Array({3})); }),
      ErrorOf([&] {
        Access(*server)->SetValueWithTimeout("M1_StampInspection_2\\Data_FromPlc", 1,
                                             Value::Int16Array({3}));
      }),
      ErrorOf([&] { Access(*server)->ReadWithTimeout("M1_StampInspection_3\\Data_ToPlc", 1); }),
  };
  EXPECT_LT(Clock::now() - started, 500ms);
  for (const RuntimeError& f : at_once) {
    EXPECT_EQ(mqtt::mqtterr::kNotAnswering, f.number()) << f.description();
    EXPECT_EQ(0u, f.description().rfind("MQTT broker not answering: ", 0)) << f.description();
  }
  EXPECT_EQ(Value::Int16Array({5}), access->ReadWithTimeout(kDataToPlc, 1));

  broker.Resume();
  ASSERT_TRUE(WaitUntil([&] { return server->link().answering(); }, 5000ms));
  access->SetValueWithTimeout(kDataFromPlc, 3, Value::Int16Array({3, 4}));
  EXPECT_EQ("[3,4]\n", MosquittoSub(broker, Topic(kStation, "Data_FromPlc"), 1, 5).out);
  queue.RunPending();
  const std::string where = "the broker at 127.0.0.1:" + broker.Port();
  EXPECT_EQ(1, std::count_if(events.begin(), events.end(),
                             [&](const std::string& line) {
                               return line.rfind(where + " is not answering: ", 0) == 0;
                             }))
      << ::testing::PrintToString(events);
  EXPECT_NE(events.end(), std::find(events.begin(), events.end(), where + " answers again"))
      << ::testing::PrintToString(events);
}

TEST_F(MqttTest, APublicationWithoutWaitReturnsAtOnceAndIsRefusedAtOnceWhileDown) {
  // Given the host's connection, publications that do not wait should return at once
  // even while the broker answers nothing, reach the broker once it runs again (QoS 1,
  // retained only when asked), and be refused at once with kNotConnected once the
  // connection is down.
  auto server = Server();
  ASSERT_TRUE(Up(*server));
  mqtt::MqttLink& host = *server->HostLink();
  EXPECT_EQ(&server->link(), &host);
  auto access = Access(*server);
  int notified = 0;
  access->SetNotifyHandler([&](const std::string&) { ++notified; });
  access->Subscribe("S9\\Live");  // to see the live one arrive
  EXPECT_EQ(kNoValue, ErrorOf([&] { access->ReadWithTimeout("S9\\Live", 3); }).number());
  broker.Pause();
  auto started = Clock::now();
  host.PublishNoWait(Topic("S9", "Live"), "[2]", false);
  host.PublishNoWait(Topic("S9", "Kept"), "[1]", true);
  EXPECT_LT(Clock::now() - started, 200ms);
  broker.Resume();
  ASSERT_TRUE(queue.RunUntil([&] { return notified > 0; }, 5000ms));
  EXPECT_EQ(Value::Int16Array({2}), access->ReadWithTimeout("S9\\Live", 3));
  ToolRun sub = MosquittoSub(broker, Topic("S9", "+"), 2, 2, {"-q", "1", "-F", "%t %r %q %p"});
  EXPECT_EQ("varkelon/S9/Kept 1 1 [1]\n", sub.out) << sub.err;
  broker.Kill();
  ASSERT_TRUE(queue.RunUntil([&] { return !host.up(); }, 5000ms));
  RuntimeError e = ErrorOf([&] { host.PublishNoWait(Topic("S9", "Kept"), "[3]", true); });
  EXPECT_EQ(kNotConnected, e.number());
  EXPECT_EQ(0u, e.description().rfind("MQTT broker not connected: ", 0)) << e.description();
}

TEST_F(MqttTest, ConnectFailsWithoutABrokerAndSucceedsOnceOneListens) {
  // Given no broker on the port, Connect should raise kNotConnected with the reason,
  // the failure should be told once however often the backend retries, and once a
  // broker listens there the backend should connect by itself.
  int port = FreeLoopbackPort();
  mqtt::MqttConfig config = Config();
  config.port = port;
  auto server = Server(config);
  auto access = server->CreateDataAccess();
  RuntimeError e = ErrorOf([&] { access->Connect(); });
  EXPECT_EQ(kNotConnected, e.number());
  EXPECT_EQ("MQTT broker not connected: Connection refused", e.description());
  EXPECT_EQ(kNotConnected, ErrorOf([&] { server->CreateRuntime()->Start(); }).number());
  EXPECT_EQ(mqtt::mqtterr::kNotConnectedObject,
            ErrorOf([&] { access->ReadWithTimeout(kDataToPlc, 1); }).number());
  queue.RunUntil([] { return false; }, 600ms);  // several attempts
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(
      "cannot connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused; retrying",
      events[0]);
  BrokerOptions options;
  options.port = port;
  Broker late(options);
  ASSERT_TRUE(late.Start()) << late.Log();
  ASSERT_TRUE(Up(*server));
  access->Connect();
  access->Subscribe(kDataToPlc);
}

TEST_F(MqttTest, AfterALossCallsFailAtOnceThenTheBackendReconnectsAndSubscribesAgain) {
  // Given a subscribed object, killing the broker should make every call raise at
  // once with "MQTT broker not connected: ..."; after a restart on the same port the
  // backend should reconnect, subscribe again and notify new publications.
  auto server = Server();
  ASSERT_TRUE(Up(*server));
  auto access = Access(*server);
  auto runtime = server->CreateRuntime();
  int notifications = 0;
  access->SetNotifyHandler([&](const std::string&) { ++notifications; });
  access->Subscribe(kDataToPlc);
  broker.Kill();
  ASSERT_TRUE(queue.RunUntil([&] { return !server->link().up(); }, 5000ms));
  auto started = Clock::now();
  std::vector<RuntimeError> errors = {
      ErrorOf([&] { access->ReadWithTimeout(kDataToPlc, 3); }),
      ErrorOf([&] { access->SetValueWithTimeout(kDataFromPlc, 3, Value::Int16Array({1})); }),
      ErrorOf([&] { runtime->ErrorStatus(kStation, 3); }),
      ErrorOf([&] { access->Subscribe(kDataFromPlc); }),
      ErrorOf([&] { server->CreateDataAccess()->Connect(); }),
  };
  EXPECT_LT(Clock::now() - started, 500ms);
  for (const RuntimeError& e : errors) {
    EXPECT_EQ(kNotConnected, e.number());
    EXPECT_EQ(0u, e.description().rfind("MQTT broker not connected: ", 0)) << e.description();
  }
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(Up(*server));
  ASSERT_TRUE(WaitUntil(
      [&] { return server->link().BrokerFilters().count("varkelon/M1_StampInspection_1/+") == 1; },
      5000ms));
  ASSERT_EQ(0, MosquittoPub(broker, {"-t", Topic(kStation, "Data_ToPlc"), "-m", "[6]"}).exit_code);
  ASSERT_TRUE(queue.RunUntil([&] { return notifications > 0; }, 5000ms));
  EXPECT_EQ(Value::Int16Array({6}), access->ReadWithTimeout(kDataToPlc, 3));
  queue.RunPending();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& line) {
    return line.rfind("connection to 127.0.0.1:", 0) == 0 && Contains(line, " lost: ");
  })) << ::testing::PrintToString(events);
}

TEST_F(MqttTest, NamesThatMakeNoTopicAreRefusedBeforeUseAndNothingIsWaitedFor) {
  // Given names with '+' or '#', the calls should raise kBadName and subscribe
  // nothing; a read of a topic nothing was published on should raise kNoValue at
  // once, not after its time-out.
  auto server = Server();
  ASSERT_TRUE(Up(*server));
  auto access = Access(*server);
  EXPECT_EQ(kBadName, ErrorOf([&] { access->Subscribe("M1+\\Data_ToPlc"); }).number());
  EXPECT_EQ(kBadName, ErrorOf([&] { access->ReadWithTimeout("#\\Data_ToPlc", 3); }).number());
  EXPECT_EQ(kBadName, ErrorOf([&] {
                        access->SetValueWithTimeout("M1\\Data#", 3, Value::Int16Array({1}));
                      }).number());
  EXPECT_TRUE(server->link().BrokerFilters().empty());
  access->Unsubscribe("M1+\\Data_ToPlc");  // never fails
  auto started = Clock::now();
  RuntimeError e = ErrorOf([&] { access->ReadWithTimeout(kDataToPlc, 3); });
  EXPECT_LT(Clock::now() - started, 1000ms);
  EXPECT_EQ(kNoValue, e.number());
  EXPECT_EQ(
      "MQTT: nothing received on varkelon/M1_StampInspection_1/Data_ToPlc: the broker holds no "
      "retained message there: the station has not published a record there yet",
      e.description());
}

}  // namespace
}  // namespace vk::test
