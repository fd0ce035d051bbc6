#pragma once

#include "platform/modbus/modbus_plc.h"
#include "platform/opcua/opcua_plc.h"
#include "platform/sim/sim_world.h"

namespace vk::mqtt {
class MqttServer;
}

namespace vk::runtime {

/// From now on prints every PLC write and server write that took effect to standard
/// output, one line each: "PLC write NAME = VALUE", "Server write NAME = VALUE" (on
/// MQTT: the writes the broker acknowledged; on Modbus a failed write with " failed:
/// <cause>", in the simulation a refused one with " refused (simulated fault)").
/// `mqtt` and `modbus` are the real backends in use, or null.
void TraceWrites(sim::SimWorld& world, mqtt::MqttServer* mqtt, modbus::ModbusLink* modbus,
                 opcua::OpcUaLink* opcua = nullptr);

}  // namespace vk::runtime
