// TLS and logins against a broker whose certificates openssl makes in the test and
// whose password file mosquitto_passwd makes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "authority.h"
#include "mqtt_fixture.h"
#include "platform/mqtt/mqtt_errors.h"

namespace vk::test {
namespace {

const std::string kSecret = "s3cret-Pa55";

class MqttTlsTest : public MqttTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca.Make() && ca.Sign("server", "localhost") && ca.Sign("client", "varkelon"));
    ASSERT_TRUE(other.Make() && other.Sign("client", "varkelon"));
    ToolRun passwd =
        RunTool("/usr/bin/mosquitto_passwd", {"-b", "-c", passwords, "varkelon", kSecret});
    ASSERT_EQ(0, passwd.exit_code) << passwd.err;
    WriteFile(dir.File("password.txt"), kSecret + "\n");
    BrokerOptions options;
    options.allow_anonymous = false;
    options.listener_lines = {"cafile " + ca.Crt("ca"), "certfile " + ca.Crt("server"),
                              "keyfile " + ca.Key("server"), "require_certificate true",
                              "password_file " + passwords};
    tls_broker = std::make_unique<Broker>(options);
    ASSERT_TRUE(tls_broker->Start()) << tls_broker->Log();
  }

  mqtt::MqttConfig TlsConfig() const {
    mqtt::MqttConfig c = Config();
    c.port = tls_broker->port();
    c.tls = true;
    c.ca_file = ca.Crt("ca");
    c.cert_file = ca.Crt("client");
    c.key_file = ca.Key("client");
    c.username = "varkelon";
    c.password_file = dir.File("password.txt");
    return c;
  }

  TempDir dir;
  Authority ca{dir, "ca"};
  Authority other{dir, "other"};
  std::string passwords = dir.File("passwords");
  std::unique_ptr<Broker> tls_broker;
};

TEST_F(MqttTlsTest, ConnectsWithCertificatesAndPasswordAndWritesOverTls) {
  // Given the CA, a client certificate and the password file, the backend should
  // connect over TLS, and mosquitto_sub over TLS should read what it wrote.
  auto server = Server(TlsConfig());
  ASSERT_TRUE(Up(*server)) << tls_broker->Log();
  auto access = Access(*server);
  access->SetValueWithTimeout("M1_StampInspection_1\\Data_FromPlc", 3, Value::Int16Array({1, 2}));
  ToolRun sub = MosquittoSub(*tls_broker, "varkelon/M1_StampInspection_1/Data_FromPlc", 1, 5,
                             {"--cafile", ca.Crt("ca"), "--cert", ca.Crt("client"), "--key",
                              ca.Key("client"), "-u", "varkelon", "-P", kSecret});
  EXPECT_EQ("[1,2]\n", sub.out) << sub.err;
}

TEST_F(MqttTlsTest, AWrongFileOrLoginIsOneClearLineAndEveryConnectRaisesIt) {
  // Given a wrong CA, a client certificate of another CA, a wrong password or a CA
  // file that does not exist, the failure should be told once as one line however
  // often the backend retries, Connect should raise with the same reason, and the
  // password should show nowhere.
  struct Case {
    const char* what;
    std::function<void(mqtt::MqttConfig&)> change;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"other CA", [&](mqtt::MqttConfig& c) { c.ca_file = other.Crt("ca"); },
       "TLS failed: OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed"},
      {"foreign client certificate",
       [&](mqtt::MqttConfig& c) {
         c.cert_file = other.Crt("client");
         c.key_file = other.Key("client");
       },
       "the connection was lost (OpenSSL Error[0]: error:0A000418:SSL routines::tlsv1 alert "
       "unknown ca)"},
      {"wrong password",
       [&](mqtt::MqttConfig& c) {
         WriteFile(dir.File("wrong.txt"), "not-" + kSecret);
         c.password_file = dir.File("wrong.txt");
       },
       "Connection Refused: not authorised."},
      {"missing CA file", [&](mqtt::MqttConfig& c) { c.ca_file = dir.File("none.crt"); },
       "cannot read CaFile '" + dir.File("none.crt") + "': No such file or directory"},
  };
  for (const Case& c : cases) {
    events.clear();
    mqtt::MqttConfig config = TlsConfig();
    c.change(config);
    auto server = Server(config);
    auto access = server->CreateDataAccess();
    RuntimeError e = ErrorOf([&] { access->Connect(); });
    queue.RunUntil([] { return false; }, 500ms);  // retries meanwhile
    EXPECT_EQ(mqtt::mqtterr::kNotConnected, e.number()) << c.what;
    EXPECT_EQ(0u, e.description().find("MQTT broker not connected: " + c.reason))
        << c.what << ": " << e.description();
    ASSERT_EQ(1u, events.size()) << c.what << ": " << ::testing::PrintToString(events);
    EXPECT_EQ(0u,
              events[0].find("cannot connect to 127.0.0.1:" + tls_broker->Port() + ": " + c.reason))
        << c.what << ": " << events[0];
    EXPECT_EQ(std::string::npos, events[0].find(kSecret)) << c.what;
    EXPECT_EQ(std::string::npos, e.description().find(kSecret)) << c.what;
  }
}

}  // namespace
}  // namespace vk::test
