#pragma once

#include <QTimer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/language/languages.h"
#include "platform/server.h"
#include "runtime/mqtt/mqtt_pair_broker.h"
#include "runtime/pair/pair_driver.h"
#include "runtime/pair/pair_gate.h"
#include "runtime/pair/pair_settings.h"

namespace vk::mqtt {
class MqttServer;
}
namespace vk::modbus {
struct ModbusConfig;
}
namespace vk::opcua {
struct OpcUaConfig;
}

namespace vk::runtime {

/// A host's part in a hot-standby pair on the Qt event loop: the write gate in front of
/// the installed backends, the pair's broker on the MQTT server, and the driver of its
/// role, polled every 100 ms. Made by ExchangeRuntime when [Pair] names a pair.
class PairHost {
 public:
  struct Parts {
    std::function<std::vector<Stamp*>()> stamps;
    std::function<void()> beat;                            // one heartbeat now
    std::function<void(const pair::PairStatus&)> changed;  // each change of role
    const Languages* languages = nullptr;  // the words of the lines it prints; must outlive it
  };
  /// Null with a message when the backends cannot carry a pair: the server must be
  /// MQTT, the PLC on Modbus (`modbus`) or OPC UA (`opcua`), its map holding the
  /// heartbeat and the owner register.
  static std::unique_ptr<PairHost> Make(const pair::PairSettings& settings,
                                        const std::string& settings_file, mqtt::MqttServer* server,
                                        const modbus::ModbusConfig* modbus,
                                        const opcua::OpcUaConfig* opcua, Parts parts,
                                        std::string& error);
  PairHost(pair::PairSetup setup, mqtt::MqttServer& server, Parts parts);
  ~PairHost();
  PairHost(const PairHost&) = delete;
  PairHost& operator=(const PairHost&) = delete;

  /// Puts the gate in front of what Env() holds now (the backends, or their watching).
  void Wrap();
  bool Owns(const OrviServerFactory* server) const {
    return server != nullptr && server == server_.get();
  }
  /// Whether the heartbeat may be written now: the gate is open and the PLC names this
  /// host's epoch.
  bool MayBeat();
  pair::PairStatus status() const { return driver_.status(); }
  /// The program ends: an active host hands the line over first (PairDriver::Leave).
  void Leave() { driver_.Leave(); }
  pair::PairGate& gate() { return gate_; }

 private:
  pair::PairGate gate_;
  MqttPairBroker broker_;
  Parts parts_;
  pair::PairDriver driver_;
  std::unique_ptr<OrviServerFactory> server_;  // the gate's, installed in Env()
  QTimer poll_;
};

}  // namespace vk::runtime
