#pragma once

// The host's heartbeat on the Modbus backend: a 16-bit holding register of the map
// that the host's loop counts up, for the PLC's watchdog. Inside the backend only.

#include <cstdint>
#include <string>

#include "platform/value.h"

namespace vk::modbus {

/// The heartbeat's register and its count. Its beat goes out as one write on its
/// variable's connection, between the stations' calls (ModbusLink::Beat).
class Heartbeat {
 public:
  /// `variable`: the heartbeat's number among the map's variables, -1 when the map has
  /// none of that name; `signed16`: its row is int16 (else uint16).
  Heartbeat(std::string name, int variable, bool signed16)
      : name_(std::move(name)), variable_(variable), signed16_(signed16) {}

  /// Whether there is a heartbeat to write.
  bool enabled() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  int variable() const { return variable_; }

  /// The next value: one up from the last, wrapping from 65535 to 0 (as int16 -1 to 0).
  Value Next() {
    ++beat_;
    return signed16_ ? Value::Int16(static_cast<int16_t>(beat_)) : Value::Int32(beat_);
  }

 private:
  std::string name_;
  int variable_ = -1;
  bool signed16_ = false;
  uint16_t beat_ = 0;  // the last value
};

}  // namespace vk::modbus
