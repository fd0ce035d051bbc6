// The [Mqtt] settings as the hosts read them.

#include "runtime/mqtt/mqtt_settings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "platform/mqtt/topics.h"
#include "test.h"

namespace vk::runtime {
namespace {

using namespace std::chrono_literals;

TEST(MqttSettingsTest, MissingKeysTakeTheirDefaults) {
  // Given a settings file without [Mqtt], every setting should have its default.
  test::TempDir dir;
  test::WriteFile(dir.File("s.ini"), "[General]\r\nLogfileLevel=1\r\n");
  mqtt::MqttConfig c;
  c.host = "changed";
  std::string error;
  ASSERT_TRUE(LoadMqttSettings(dir.File("s.ini"), c, error)) << error;
  EXPECT_EQ("localhost", c.host);
  EXPECT_EQ(1883, c.port);
  EXPECT_EQ("", c.client_id);
  EXPECT_EQ("", c.host_id);
  EXPECT_EQ("varkelon", c.topic_prefix);
  EXPECT_FALSE(c.tls);
  EXPECT_EQ("", c.username);
  EXPECT_EQ("", c.password_file);
  EXPECT_EQ(10, c.keep_alive_s);
  EXPECT_EQ(30000ms, c.status_max_age);
  EXPECT_EQ(0, c.connections);
}

TEST(MqttSettingsTest, ReadsEveryKeyWithPathsFromTheSettingsFolderAndPortsBeyondSixteenBits) {
  // Given every key, values should be taken as written (a port above 32767 too),
  // relative files from the settings file's folder, absolute ones as they are.
  test::TempDir dir;
  test::WriteFile(
      dir.File("s.ini"),
      "[mqtt]\r\nHost = broker.plant\r\nPort=50000\r\nClientId=line2-host\r\nHostId=line2\r\n"
      "TopicPrefix=plant/line2\r\nTls=1\r\nCaFile=certs/ca.crt\r\n"
      "CertFile=/etc/varkelon/host.crt\r\nKeyFile=../keys/host.key\r\n"
      "Username=line2\r\nPasswordFile=secret.txt\r\nKeepAlive=20\r\n"
      "StatusMaxAge=12\r\nConnections=4\r\nProtocol=3.1.1\r\n");
  mqtt::MqttConfig c;
  std::string error;
  ASSERT_TRUE(LoadMqttSettings(dir.File("s.ini"), c, error)) << error;
  EXPECT_EQ("broker.plant", c.host);
  EXPECT_EQ(50000, c.port);
  EXPECT_EQ("line2-host", c.client_id);
  EXPECT_EQ("line2", c.host_id);
  EXPECT_EQ("plant/line2", c.topic_prefix);
  EXPECT_TRUE(c.tls);
  EXPECT_EQ(dir.File("certs/ca.crt"), c.ca_file);
  EXPECT_EQ("/etc/varkelon/host.crt", c.cert_file);
  EXPECT_EQ((dir.path.parent_path() / "keys/host.key").string(), c.key_file);
  EXPECT_EQ("line2", c.username);
  EXPECT_EQ(dir.File("secret.txt"), c.password_file);
  EXPECT_EQ(20, c.keep_alive_s);
  EXPECT_EQ(12000ms, c.status_max_age);
  EXPECT_EQ(4, c.connections);
  EXPECT_FALSE(c.mqtt5);
  EXPECT_TRUE(mqtt::MqttConfig().mqtt5);  // the default: MQTT 5, 3.1.1 where refused
}

TEST(MqttSettingsTest, TheHostIdFallsBackToTheClientIdThenTheHostName) {
  // Given no HostId, the state topic should be named by the client id when it can be
  // a topic level, else by the machine's host name.
  char name[256] = {};
  ASSERT_EQ(0, gethostname(name, sizeof name - 1));
  struct Case {
    std::string host_id, client_id, expected;
  };
  const Case cases[] = {
      {"line-7", "line2-host", "line-7"},
      {"", "line2-host", "line2-host"},
      {"", "plant/line2", name},
      {"", "", name},
  };
  for (const Case& c : cases) {
    mqtt::MqttConfig config;
    config.host_id = c.host_id;
    config.client_id = c.client_id;
    EXPECT_EQ(c.expected, mqtt::HostIdOf(config)) << c.host_id << " " << c.client_id;
  }
  EXPECT_EQ("plant/line2/host/line-7/STATE", mqtt::HostStateTopic("plant/line2", "line-7"));
  EXPECT_EQ("host/line-7/STATE", mqtt::HostStateTopic("", "line-7"));
}

TEST(MqttSettingsTest, TlsWithoutAPortUsesTheTlsPort) {
  test::TempDir dir;
  test::WriteFile(dir.File("s.ini"), "[Mqtt]\nTls=1\n");
  mqtt::MqttConfig c;
  std::string error;
  ASSERT_TRUE(LoadMqttSettings(dir.File("s.ini"), c, error)) << error;
  EXPECT_EQ(8883, c.port);
}

TEST(MqttSettingsTest, RefusesMalformedValuesNamingTheKey) {
  // Given a value nothing could work with, the read should fail with one message
  // naming the key and what it takes (a Tls of "yes" must not silently mean plain).
  struct Case {
    const char* lines;
    const char* error;
  };
  const Case cases[] = {
      {"Port=0", "[Mqtt] Port is '0': it takes 1 to 65535"},
      {"Port=65536", "[Mqtt] Port is '65536': it takes 1 to 65535"},
      {"Port=18 83", "[Mqtt] Port is '18 83': it takes 1 to 65535"},
      {"Tls=yes", "[Mqtt] Tls is 'yes': it takes 0 to 1 (0 plain, 1 TLS)"},
      {"KeepAlive=2", "[Mqtt] KeepAlive is '2': it takes 5 to 32767 seconds"},
      {"StatusMaxAge=5", "[Mqtt] StatusMaxAge is '5': it takes 10 to 32767 seconds"},
      {"TopicPrefix=plant/#",
       "[Mqtt] TopicPrefix 'plant/#' cannot head topics: it holds '+' or '#', which MQTT "
       "forbids in a topic name"},
      {"PasswordFile=pw.txt", "[Mqtt] PasswordFile is set but Username is not"},
      {"Connections=-1",
       "[Mqtt] Connections is '-1': it takes 0 to 1000 (0: one per 100 stations)"},
      {"Connections=1001",
       "[Mqtt] Connections is '1001': it takes 0 to 1000 (0: one per 100 stations)"},
      {"Protocol=3",
       "[Mqtt] Protocol '3' is not a protocol: 5 (MQTT 5, 3.1.1 where the broker has only "
       "that) or 3.1.1"},
      {"HostId=line/2",
       "[Mqtt] HostId 'line/2' cannot name a topic level: it holds '/': it is one "
       "topic level"},
      {"HostId=line+2",
       "[Mqtt] HostId 'line+2' cannot name a topic level: it holds '+' or '#', "
       "which MQTT forbids in a topic name"},
      {"CertFile=c.crt", "[Mqtt] CertFile and KeyFile go together"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    test::WriteFile(dir.File("s.ini"), std::string("[Mqtt]\n") + c.lines + "\n");
    mqtt::MqttConfig config;
    std::string error;
    EXPECT_FALSE(LoadMqttSettings(dir.File("s.ini"), config, error)) << c.lines;
    EXPECT_EQ(c.error, error) << c.lines;
  }
}

}  // namespace
}  // namespace vk::runtime
