#pragma once

// The parts of a ModbusLink, for the files that each hold one of its concerns: the wire
// (wire.cpp), the process image (image.cpp), the heartbeat (heartbeat.cpp), the link
// that ties them (modbus_plc.cpp). Inside the backend only.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/modbus/heartbeat.h"
#include "platform/modbus/image.h"
#include "platform/modbus/modbus_plc.h"
#include "platform/modbus/wire.h"
#include "platform/plc/counted_arrays.h"

namespace vk::modbus {

struct ModbusLink::Impl {
  explicit Impl(ModbusConfig c);

  /// The variable's number, or a RuntimeError 1105 naming it.
  int Find(const std::string& name) const;
  /// `variable` when it is a variable's number, else Find(name).
  int Known(int variable, const std::string& name) const;
  /// The variable's number, or -1 when the map lacks it.
  int Resolve(const std::string& name) const;
  Value Read(int variable) { return counted.Read(variable, image); }
  void Write(int variable, const Value& value);

  ModbusConfig config;
  Stats stats;
  std::vector<std::unique_ptr<Wire>> wires;  // the connections, by their index
  std::vector<Variable> variables;           // in the map's order
  std::unordered_map<std::string, int> by_name;
  RegisterImage image;
  plc::CountedArrays counted;
  Heartbeat heartbeat;
};

}  // namespace vk::modbus
