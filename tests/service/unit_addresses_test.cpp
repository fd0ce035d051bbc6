// The service unit's drop-in of addresses: what the settings name beyond loopback, with
// the name service and the interfaces fixed by the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "service/unit_addresses.h"
#include "test.h"

namespace vk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::AddressSources;
using service::IpNetwork;

/// A name service that knows a few names, and a machine with a few interfaces.
AddressSources FixedSources(const TempDir& dir) {
  AddressSources sources;
  static const std::map<std::string, std::vector<std::string>> kNames = {
      {"localhost", {"127.0.0.1", "::1"}},
      {"broker.line1", {"192.0.2.20", "2001:db8::20"}},
      {"plc.line1", {"192.0.2.30"}},
      {"plc-alias.line1", {"192.0.2.20"}},
  };
  sources.resolve = [](const std::string& name, std::vector<std::string>& addresses,
                       std::string& error) {
    auto it = kNames.find(name);
    if (it == kNames.end()) {
      error = "Name or service not known";
      return false;
    }
    addresses = it->second;
    return true;
  };
  sources.interfaces = [] {
    return std::vector<IpNetwork>{{"127.0.0.1", 8},
                                  {"192.0.2.5", 24},
                                  {"198.51.100.7", 25},
                                  {"::1", 128},
                                  {"fe80::1234:5678", 64}};
  };
  sources.resolv_conf = dir.File("resolv.conf");
  WriteFile(sources.resolv_conf,
            "# a resolver's file\nsearch line1\nnameserver 127.0.0.53\nnameserver 192.0.2.53\n"
            "nameserver fe80::53%eth0\noptions edns0\n");
  return sources;
}

/// The values of the drop-in's IPAddressAllow= lines, in their order.
std::vector<std::string> Allowed(const std::string& text) {
  std::vector<std::string> entries;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("IPAddressAllow=", 0) == 0) entries.push_back(line.substr(15));
  }
  return entries;
}

struct Case {
  const char* name;
  const char* settings;
  std::vector<std::string> allowed;
  const char* warning;  // a part of the one warning, or null for none
};

TEST(UnitAddressesTest, TheDropInAllowsWhatTheSettingsNameBeyondLoopback) {
  // Given settings that name the broker, the PLC and the HTTP side in every form an
  // administrator may write, the drop-in should allow each address the host will reach
  // or be reached from, once, and nothing on loopback; names are looked up, and then
  // the name servers are allowed too; the HTTP side's own address (for this computer),
  // and without [Http] Clients the networks of the interfaces that hold it, with a
  // warning.
  const Case cases[] = {
      {"the shipped settings",
       "[Backends]\nServer=sim\nPlc=sim\n[Http]\nListen=127.0.0.1:9464\n",
       {},
       nullptr},
      {"a broker and a PLC by address",
       "[Backends]\nServer=mqtt\nPlc=modbus\n[Mqtt]\nHost=192.0.2.10\n[Modbus]\nHost=2001:0db8:"
       ":0007\n",
       {"192.0.2.10", "2001:db8::7"},
       nullptr},
      {"the backends in another case, their default hosts",
       "[Backends]\nServer=MQTT\nPlc=Modbus\n",
       {},
       nullptr},
      {"a host's address mapped from IPv4 loopback",
       "[Backends]\nServer=mqtt\n[Mqtt]\nHost=::ffff:127.0.0.1\n",
       {},
       nullptr},
      {"a PLC on OPC UA by address",
       "[Backends]\nPlc=opcua\n[OpcUa]\nEndpoint=opc.tcp://[2001:db8::40]:4840/plc\n",
       {"2001:db8::40"},
       nullptr},
      {"a PLC on OPC UA at the default endpoint", "[Backends]\nPlc=OpcUa\n", {}, nullptr},
      {"hosts of backends that do not run",
       "[Backends]\nServer=sim\nPlc=sim\n[Mqtt]\nHost=192.0.2.10\n[Modbus]\nHost=192.0.2.11\n",
       {},
       nullptr},
      {"a broker by name: its addresses and the name servers",
       "[Backends]\nServer=mqtt\n[Mqtt]\nHost=broker.line1\n",
       {"192.0.2.20", "2001:db8::20", "192.0.2.53", "fe80::53"},
       nullptr},
      {"the broker and the PLC on one address, once",
       "[Backends]\nServer=mqtt\nPlc=modbus\n[Mqtt]\nHost=192.0.2.20\n[Modbus]\nHost=plc-alias."
       "line1\n",
       {"192.0.2.20", "192.0.2.53", "fe80::53"},
       nullptr},
      {"HTTP clients named",
       "[Http]\nListen=0.0.0.0:9464\nClients=10.1.2.0/24, 2001:db8:1::/48 192.0.2.99/32\n",
       {"10.1.2.0/24", "2001:db8:1::/48", "192.0.2.99"},
       nullptr},
      {"HTTP on an address: itself and its interface's network",
       "[Http]\nListen=192.0.2.5:9464\n",
       {"192.0.2.5", "192.0.2.0/24"},
       "192.0.2.0/24"},
      {"HTTP on an address with clients named: itself and the clients",
       "[Http]\nListen=192.0.2.5:9464\nClients=10.1.2.0/24\n",
       {"192.0.2.5", "10.1.2.0/24"},
       nullptr},
      {"HTTP on every IPv4 address: every IPv4 network",
       "[Http]\nListen=0.0.0.0:9464\n",
       {"192.0.2.0/24", "198.51.100.0/25"},
       "198.51.100.0/25"},
      {"HTTP on every address: every network",
       "[Http]\nListen=[::]:9464\n",
       {"192.0.2.0/24", "198.51.100.0/25", "fe80::/64"},
       "fe80::/64"},
      {"HTTP on an address no interface holds",
       "[Http]\nListen=203.0.113.9:9464\n",
       {"203.0.113.9"},
       "no interface"},
      {"HTTP off: its clients do not matter",
       "[Http]\nListen=\nClients=10.1.2.0/24\n",
       {},
       nullptr},
  };
  TempDir dir;
  const AddressSources sources = FixedSources(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string settings = dir.File("settings.ini");
    WriteFile(settings, c.settings);
    std::string text, error;
    std::vector<std::string> warnings;
    ASSERT_TRUE(service::UnitAddressDropIn(settings, "/etc/x.conf", sources, text, warnings, error))
        << error;
    EXPECT_EQ(0u, text.find(std::string(service::kUnitAddressesMark) + " from " + settings))
        << text;
    EXPECT_NE(std::string::npos, text.find("\n[Service]\n")) << text;
    EXPECT_NE(std::string::npos, text.find("--unit-addresses /etc/x.conf\n")) << text;
    EXPECT_EQ(c.allowed, Allowed(text)) << text;
    EXPECT_EQ(c.allowed.empty(), text.find("# Nothing beyond loopback.\n") != std::string::npos)
        << text;
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      ASSERT_EQ(1u, warnings.size());
      EXPECT_NE(std::string::npos, warnings[0].find(c.warning)) << warnings[0];
    }
  }
}

TEST(UnitAddressesTest, MalformedSettingsAndUnknownNamesAreErrorsThatNameTheSetting) {
  // Given a setting the host could not use, or a name the name service does not know,
  // no drop-in should come out, and the message should name the setting and the value.
  const std::pair<const char*, const char*> cases[] = {
      {"[Http]\nListen=127.0.0.1:9464\nClients=10.1.2.0/33\n",
       "[Http] Clients: '10.1.2.0/33': the prefix must be a number from 0 to 32"},
      {"[Http]\nListen=127.0.0.1:9464\nClients=2001:db8::/129\n",
       "the prefix must be a number from 0 to 128"},
      {"[Http]\nListen=127.0.0.1:9464\nClients=office-lan\n",
       "[Http] Clients: 'office-lan' is not a numeric address or network"},
      {"[Http]\nListen=127.0.0.1:9464\nClients=10.1.2.0/\n", "'10.1.2.0/': the prefix"},
      {"[Http]\nListen=somewhere:9464\n", "[Http] Listen: malformed address 'somewhere:9464'"},
      {"[Backends]\nServer=mqtt\n[Mqtt]\nHost=broker.elsewhere\n",
       "cannot look up [Mqtt] Host 'broker.elsewhere': Name or service not known"},
      {"[Backends]\nPlc=modbus\n[Modbus]\nHost=plc.elsewhere\n",
       "cannot look up [Modbus] Host 'plc.elsewhere'"},
      {"[Backends]\nPlc=opcua\n[OpcUa]\nEndpoint=tcp://plc:4840\n",
       "[OpcUa] Endpoint 'tcp://plc:4840' is not opc.tcp://HOST:PORT"},
      {"[Backends]\nPlc=opcua\n[OpcUa]\nEndpoint=opc.tcp://plc.elsewhere:4840\n",
       "cannot look up [OpcUa] Endpoint 'plc.elsewhere'"},
  };
  TempDir dir;
  const AddressSources sources = FixedSources(dir);
  for (const auto& [settings_text, message] : cases) {
    SCOPED_TRACE(settings_text);
    const std::string settings = dir.File("settings.ini");
    WriteFile(settings, settings_text);
    std::string text, error;
    std::vector<std::string> warnings;
    EXPECT_FALSE(service::UnitAddressDropIn(settings, "-", sources, text, warnings, error));
    EXPECT_NE(std::string::npos, error.find(message)) << error;
  }
}

TEST(UnitAddressesTest, TheHostWritesTheDropInWholeOrLeavesTheOldOne) {
  // Given varkelon-host --unit-addresses FILE, an existing FILE should be replaced whole
  // (no temporary file left beside it); with a name the name service cannot know, the
  // host should exit 2 with the reason and leave FILE as it was; so should a FILE in a
  // folder that does not exist.
  TempDir dir, run;
  const std::string drop_in = dir.File("addresses.conf");
  WriteFile(drop_in, "an older drop-in that is much longer than the new one will be\n");
  const std::string settings = dir.File("line.ini");
  WriteFile(settings,
            "[Backends]\nServer=mqtt\nPlc=modbus\n[Mqtt]\nHost=192.0.2.10\n[Modbus]\nHost=localhost"
            "\n[Http]\nListen=127.0.0.1:9464\nClients=10.1.2.0/24\n");
  ChildProcess host(VARKELON_BIN_DIR "/varkelon-host",
                    {"--settings", settings, "--unit-addresses", drop_in}, run);
  ASSERT_EQ(0, host.Wait(30s)) << host.Err();
  const std::string written = ReadFile(drop_in);
  EXPECT_EQ(0u, written.find(service::kUnitAddressesMark)) << written;
  EXPECT_EQ((std::vector<std::string>{"192.0.2.10", "10.1.2.0/24"}), Allowed(written)) << written;
  EXPECT_FALSE(fs::exists(drop_in + ".new"));
  EXPECT_EQ("", host.Err());
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read,
            fs::status(drop_in).permissions());

  // ".invalid" is never a name that resolves.
  WriteFile(settings, "[Backends]\nServer=mqtt\n[Mqtt]\nHost=broker.invalid\n");
  ChildProcess failing(VARKELON_BIN_DIR "/varkelon-host",
                       {"--settings", settings, "--unit-addresses", drop_in}, run);
  EXPECT_EQ(2, failing.Wait(60s));
  EXPECT_NE(std::string::npos,
            failing.Err().find("varkelon-host: cannot look up [Mqtt] Host 'broker.invalid'"))
      << failing.Err();
  EXPECT_EQ(written, ReadFile(drop_in));

  WriteFile(settings, "[Http]\nListen=127.0.0.1:9464\n");
  ChildProcess nowhere(VARKELON_BIN_DIR "/varkelon-host",
                       {"--settings", settings, "--unit-addresses", dir.File("none/x.conf")}, run);
  EXPECT_EQ(2, nowhere.Wait(30s));
  EXPECT_NE(std::string::npos, nowhere.Err().find("varkelon-host: cannot write")) << nowhere.Err();
}

}  // namespace
}  // namespace vk::test
