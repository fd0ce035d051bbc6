/*
 * Checks whether the chosen backends can carry a hot-standby pair and, if they can, ties the write
 * gate, the broker and the role driver to a Qt timer. Make derives the setup from the backends'
 * configurations, and the constructor starts the driver and its polling. Wrap then puts the gate
 * in front of the backends in Env(). The driver, the wrapped backends and MayBeat all work on the
 * same gate_.
 */
#include "runtime/qt/pair_host.h"

#include <chrono>
#include <cstdio>

#include "platform/environment.h"
#include "platform/modbus/modbus_plc.h"
#include "platform/mqtt/mqtt_server.h"
#include "platform/opcua/opcua_plc.h"
#include "platform/runtime_error.h"
#include "runtime/modbus/modbus_settings.h"
#include "runtime/opcua/opcua_settings.h"
#include "runtime/pair/lease.h"
#include "runtime/pair/pair_words.h"
#include "runtime/qt/backend_selection.h"

namespace vk::runtime {

namespace {

// Monotonic, so setting the wall clock cannot stretch or shorten the driver's intervals; only
// differences between two values mean anything.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::unique_ptr<PairHost> PairHost::Make(const pair::PairSettings& settings,
                                         const std::string& settings_file, mqtt::MqttServer* server,
                                         const modbus::ModbusConfig* modbus,
                                         const opcua::OpcUaConfig* opcua, Parts parts,
                                         std::string& error) {
  const std::string pair = "[Pair] PairId '" + settings.pair_id + "'";
  if (server == nullptr || (modbus == nullptr && opcua == nullptr)) {
    error = pair +
            " needs the server on MQTT and the PLC on Modbus or OPC UA ([Backends] Server=mqtt, "
            "Plc=modbus or opcua): the lease lies on the broker, the owner register in the PLC";
    return nullptr;
  }
  pair::PairSetup setup;
  setup.pair_id = settings.pair_id;
  pair::MachineSettings& m = setup.machine;
  std::string fault;
  // Modbus wins when both configurations are given.
  if (modbus != nullptr) {
    setup.owner_variable = OwnerVariable(settings_file, "Modbus");
    setup.heartbeat_variable = modbus->heartbeat;
    fault = PairRegistersFault(*modbus, setup.owner_variable);
    m.image_max_age_ms = modbus->image_max_age_ms;
  } else {
    // With OPC UA the age limit is computed, with 250 ms of margin on top of the two intervals:
    // sampling 100 and publishing 200 give 550 ms.
    setup.owner_variable = OwnerVariable(settings_file, "OpcUa");
    setup.heartbeat_variable = opcua->heartbeat;
    fault = PairNodesFault(*opcua, setup.owner_variable);
    // Its image holds the latest change the server told: another host's write of the
    // owner register reaches it within a sampling and a publishing interval.
    m.image_max_age_ms = opcua->sampling_interval_ms + opcua->publishing_interval_ms + 250;
  }
  if (!fault.empty()) {
    error = pair + ": " + fault;
    return nullptr;
  }
  const mqtt::MqttConfig& broker = server->link().config();
  const std::string& prefix = broker.topic_prefix;
  setup.lease_topic = pair::LeaseTopic(prefix, settings.pair_id);
  setup.state_prefix = (prefix.empty() ? "" : prefix + "/") + "host/";
  // The host id of the STATE topic the server publishes, "PREFIX/host/HOST_ID/STATE".
  std::string state = server->state_topic();
  state.erase(0, setup.state_prefix.size());
  // With the prefix "plant", "plant/host/h1/STATE" has lost "plant/host/" above, and cutting
  // "h1/STATE" at its last slash leaves "h1".
  m.host_id = state.substr(0, state.rfind('/'));
  m.take_over_after_ms = settings.take_over_after_ms;
  // Zero or a negative setting selects two keep-alive periods: 30 s gives 60000 ms.
  m.demote_after_ms =
      settings.demote_after_ms > 0 ? settings.demote_after_ms : 2 * broker.keep_alive_s * 1000;
  m.beat_ms = kHeartbeatMs;
  return std::make_unique<PairHost>(std::move(setup), *server, std::move(parts));
}

// The order of the members matters: gate_ reads the owner variable before setup is moved into
// driver_, and parts_ is filled before the hooks copy from it. A hook captures this, so the object
// must stay at its address.
PairHost::PairHost(pair::PairSetup setup, mqtt::MqttServer& server, Parts parts)
    : gate_(setup.owner_variable),
      broker_(server),
      parts_(std::move(parts)),
      driver_(std::move(setup), broker_, gate_,
              pair::PairDriver::Hooks{
                  parts_.stamps,
                  parts_.beat,
                  SteadyMs,
                  [] { return Now(); },
                  nullptr,
                  [this](const pair::PairStatus& status) {
                    // One line per change of role, for the journal.
                    if (parts_.languages != nullptr) {
                      std::fprintf(stderr, "pair: %s\n",
                                   pair::PairLine(status, *parts_.languages).c_str());
                    }
                    // Told even without languages, when no line is printed.
                    if (parts_.changed) parts_.changed(status);
                  },
                  [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
              }) {
  driver_.Start();
  QObject::connect(&poll_, &QTimer::timeout, [this] { driver_.Poll(); });
  // The interval is read back from the driver, as setup was moved into it.
  poll_.start(driver_.setup().machine.poll_ms);
}

// No Poll may run while the members are being destroyed. Leave is not called here; handing over
// the line is a separate step for the caller.
PairHost::~PairHost() { poll_.stop(); }

// Env() gets a bare pointer to the gate's server, which server_ owns, so this object must live as
// long as that pointer is used. Env().server must not be server_ itself on entry, since the
// assignment destroys the previous one.
void PairHost::Wrap() {
  Environment& env = Env();
  if (env.server != nullptr) {
    server_ = gate_.Server(*env.server);
    env.server = server_.get();
  }
  env.plc_factory = gate_.Plc(env.plc_factory);
  ReleasePlcForThisThread();  // one made before would not be behind the gate
}

bool PairHost::MayBeat() {
  try {
    return gate_.Fence(Plc());
  } catch (const RuntimeError&) {
    return false;  // the PLC does not answer: the beat would not reach it either
  }
}

}  // namespace vk::runtime
