/*
 * Routes the write callbacks of the simulation and of the real backends to standard output, one
 * line per write.
 */
#include "runtime/qt/write_trace.h"

#include <string>

#include "platform/mqtt/mqtt_server.h"
#include "program/qt/program_run.h"

namespace vk::runtime {

namespace {

using program::PrintOutputLine;

void PrintWrite(const char* what, const std::string& name, const Value& value) {
  PrintOutputLine(std::string(what) + " write " + name + " = " + value.Describe());
}

}  // namespace

// The simulation's callbacks are set even when real backends are given. The callbacks capture
// nothing, so they depend on no object's lifetime here.
void TraceWrites(sim::SimWorld& world, mqtt::MqttServer* mqtt, modbus::ModbusLink* modbus,
                 opcua::OpcUaLink* opcua) {
  world.on_plc_write = [](const std::string& name, const Value& value) {
    PrintWrite("PLC", name, value);
  };
  world.on_server_write = [](const std::string& name, const Value& value) {
    PrintWrite("Server", name, value);
  };
  // The server's real writes come through this callback, under the same "Server" label as
  // simulated ones.
  if (mqtt != nullptr) {
    mqtt->SetOnWrite(
        [](const std::string& name, const Value& value) { PrintWrite("Server", name, value); });
  }
  // Shared by Modbus and OPC UA. An empty `failure` means the write succeeded; otherwise its text
  // ends the line, so "timeout" gives "... failed: timeout".
  auto plc_write = [](const std::string& name, const Value& value, const std::string& failure) {
    if (failure.empty()) {
      PrintWrite("PLC", name, value);
    } else {
      PrintOutputLine("PLC write " + name + " = " + value.Describe() + " failed: " + failure);
    }
  };
  if (modbus != nullptr) modbus->on_write = plc_write;
  if (opcua != nullptr) opcua->on_write = plc_write;
  // A write the simulation refused on command shows too, so a trace explains the
  // error line that follows it.
  world.on_write_refused = [](const char* side, const std::string& name, const Value& value) {
    // `side` comes from the simulation, so one callback serves both directions.
    PrintOutputLine(std::string(side) + " write " + name + " = " + value.Describe() +
                    " refused (simulated fault)");
  };
}

}  // namespace vk::runtime
