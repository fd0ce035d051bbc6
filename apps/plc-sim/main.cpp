// varkelon-plc-sim: a PLC on Modbus TCP (or OPC UA) that runs the simulated PLC program, so
// Varkelon can be commissioned against the real protocol and tests have a real peer.

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "opcua_sim.h"
#include "plc_sim.h"
#include "runtime/modbus/modbus_settings.h"
#include "runtime/modbus/station_tag_map.h"
#include "runtime/opcua/station_node_map.h"

namespace {

const char kProgram[] = "varkelon-plc-sim";

std::atomic<bool> g_stop{false};

extern "C" void OnStop(int) { g_stop = true; }

/// Stop signals end the serving loop; see main.
void InstallSignals() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // No SA_RESTART: a signal ends the wait of the serving loop at once. A SIGINT that
  // was ignored at the start stays ignored, as for any program started in the
  // background: Ctrl-C then stops the host in front, which still writes status 0
  // here, and whoever started both ends this one after it.
  struct sigaction action = {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction before = {};
    if (s == SIGINT && sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(s, &action, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
}

/// varkelon-plc-sim --opcua: the program behind an OPC UA server.
int ServeOpcUa(const vk::plcsim::Options& options) {
  std::vector<vk::opcua::NodeRow> rows;
  if (options.node_map.empty()) {
    vk::runtime::TagMapLayout layout;
    layout.data_length = options.data_length;
    layout.hand_length = options.hand_length;
    if (options.heartbeat || options.pair) {
      layout.heartbeat = vk::runtime::kDefaultHeartbeatVariable;
    }
    if (options.pair) layout.owner = vk::runtime::kDefaultOwnerVariable;
    rows = vk::runtime::StationNodeMap(options.stations, layout);
  } else {
    vk::opcua::NodeMap map = vk::opcua::ReadNodeMapFile(options.node_map);
    for (const vk::opcua::NodeMapError& e : map.errors) {
      std::fprintf(stderr, "%s: %s\n", kProgram, e.Text().c_str());
    }
    if (!map.ok()) return 2;
    rows = std::move(map.rows);
  }
  InstallSignals();
  const size_t variables = rows.size();
  vk::plcsim::OpcUaSimulator simulator(options, std::move(rows));
  std::string error;
  if (!simulator.Listen(error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 1;
  }
  std::printf("%s: serving OPC UA on opc.tcp://%s:%d, %zu variables, %zu stations\n", kProgram,
              options.listen_host.c_str(), simulator.port(), variables, options.stations.size());
  simulator.Run(g_stop);
  std::printf("%s: stopped\n", kProgram);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vk::plcsim::Options options;
  std::string error;
  if (!vk::plcsim::ParseCommandLine(args, options, error)) {
    std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(vk::plcsim::UsageText(kProgram).c_str(), stdout);
    return 0;
  }
  if (options.stations.empty()) options.stations = vk::stations::DemoStations();
  if (options.opcua) return ServeOpcUa(options);
  std::vector<vk::modbus::TagRow> rows;
  if (options.tag_map.empty()) {
    vk::runtime::TagMapLayout layout;
    layout.data_length = options.data_length;
    layout.hand_length = options.hand_length;
    if (options.heartbeat || options.pair)
      layout.heartbeat = vk::runtime::kDefaultHeartbeatVariable;
    if (options.pair) layout.owner = vk::runtime::kDefaultOwnerVariable;
    if (!vk::runtime::StationTagMap(options.stations, rows, error, layout)) {
      std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
      return 2;
    }
  } else {
    vk::modbus::TagMap map = vk::modbus::ReadTagMapFile(options.tag_map);
    for (const vk::modbus::TagMapError& e : map.errors) {
      std::fprintf(stderr, "%s: %s\n", kProgram, e.Text().c_str());
    }
    if (!map.ok()) return 2;
    rows = std::move(map.rows);
  }
  InstallSignals();

  const size_t variables = rows.size();
  vk::plcsim::PlcSimulator simulator(options, std::move(rows));
  if (!simulator.Listen(error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 1;
  }
  std::printf("%s: listening on %s:%d, %zu variables, %zu stations, answers after %d ms\n",
              kProgram, options.listen_host.c_str(), simulator.port(), variables,
              options.stations.size(), options.delay_ms);
  simulator.Run(g_stop);
  std::printf("%s: stopped\n", kProgram);
  return 0;
}
