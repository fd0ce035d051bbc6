#include "runtime/qt/pair_host.h"

#include <chrono>
#include <cstdio>

#include "platform/environment.h"
#include "platform/modbus/modbus_plc.h"
#include "platform/mqtt/mqtt_server.h"
#include "platform/runtime_error.h"
#include "runtime/modbus/modbus_settings.h"
#include "runtime/pair/lease.h"
#include "runtime/pair/pair_words.h"
#include "runtime/qt/backend_selection.h"

namespace vk::runtime {

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::unique_ptr<PairHost> PairHost::Make(const pair::PairSettings& settings,
                                         const std::string& settings_file, mqtt::MqttServer* server,
                                         const modbus::ModbusConfig* plc, Parts parts,
                                         std::string& error) {
  if (server == nullptr || plc == nullptr) {
    error =
        "[Pair] PairId '" + settings.pair_id +
        "' needs the server on MQTT and the PLC on Modbus ([Backends] Server=mqtt, Plc=modbus): "
        "the lease lies on the broker, the owner register in the PLC";
    return nullptr;
  }
  pair::PairSetup setup;
  setup.pair_id = settings.pair_id;
  setup.owner_variable = OwnerVariable(settings_file);
  setup.heartbeat_variable = plc->heartbeat;
  if (std::string fault = PairRegistersFault(*plc, setup.owner_variable); !fault.empty()) {
    error = "[Pair] PairId '" + settings.pair_id + "': " + fault;
    return nullptr;
  }
  const mqtt::MqttConfig& broker = server->link().config();
  const std::string& prefix = broker.topic_prefix;
  setup.lease_topic = pair::LeaseTopic(prefix, settings.pair_id);
  setup.state_prefix = (prefix.empty() ? "" : prefix + "/") + "host/";
  pair::MachineSettings& m = setup.machine;
  // The host id of the STATE topic the server publishes, "PREFIX/host/HOST_ID/STATE".
  std::string state = server->state_topic();
  state.erase(0, setup.state_prefix.size());
  m.host_id = state.substr(0, state.rfind('/'));
  m.take_over_after_ms = settings.take_over_after_ms;
  m.demote_after_ms =
      settings.demote_after_ms > 0 ? settings.demote_after_ms : 2 * broker.keep_alive_s * 1000;
  m.beat_ms = kHeartbeatMs;
  m.image_max_age_ms = plc->image_max_age_ms;
  return std::make_unique<PairHost>(std::move(setup), *server, std::move(parts));
}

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
                    if (parts_.changed) parts_.changed(status);
                  },
                  [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
              }) {
  driver_.Start();
  QObject::connect(&poll_, &QTimer::timeout, [this] { driver_.Poll(); });
  poll_.start(driver_.setup().machine.poll_ms);
}

PairHost::~PairHost() { poll_.stop(); }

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
