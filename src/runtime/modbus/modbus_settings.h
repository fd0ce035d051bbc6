#pragma once

#include <string>

#include "platform/modbus/modbus_plc.h"

namespace vk::runtime {

/// The heartbeat variable's name when [Modbus] HeartbeatVariable names none.
inline constexpr const char* kDefaultHeartbeatVariable = "Ch1.Varkelon_heartbeat";

/// HeartbeatVariable of `section` ([Modbus], or [OpcUa]) of `settings_file`, else
/// kDefaultHeartbeatVariable.
std::string HeartbeatVariable(const std::string& settings_file, const char* section = "Modbus");

/// The owner register's name when [Modbus] OwnerVariable names none: the register in
/// which the PLC holds the epoch of the host of a pair that may write it.
inline constexpr const char* kDefaultOwnerVariable = "Ch1.Varkelon_owner";

/// OwnerVariable of `section` ([Modbus], or [OpcUa]) of `settings_file`, else
/// kDefaultOwnerVariable.
std::string OwnerVariable(const std::string& settings_file, const char* section = "Modbus");

/// Empty when the map of `config` holds what a host of a pair needs of the PLC: the
/// heartbeat, and the owner register `owner` as one 16-bit holding register; else the
/// fault in words, with how to add them.
std::string PairRegistersFault(const modbus::ModbusConfig& config, const std::string& owner);

/// Reads section [Modbus] of `settings_file` into `config`: Host (default
/// 127.0.0.1, looked up once here), Port (502), TagMap (required; a relative path is
/// taken from the settings file's folder), ResponseTimeoutMs (500), ConnectTimeoutMs
/// (1000), ImageMaxAgeMs (200), Connections (1, up to kMaxConnections; the stations
/// spread over them by SpreadStations) and MaxInFlight (1, up to kMaxInFlight), then
/// reads and checks the tag map. False with the
/// faults in `error`, one a line: a value that is no number or out of range, or each
/// fault of the map with its file, line and column (the first 50, then a count).
bool ReadModbusSettings(const std::string& settings_file, modbus::ModbusConfig& config,
                        std::string& error);

}  // namespace vk::runtime
