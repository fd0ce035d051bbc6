#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>

#include "platform/server.h"
#include "platform/value.h"

namespace vk {

/// A PLC variable's name as a control keeps it (a station's `_bsi_datazs`, its status
/// variable), with the variable's handle on the calling thread's PLC object (Plc()):
/// resolved when the name is first read or written through, and again only when the
/// name or the thread's PLC object changes. So a tick that reads the same variables
/// every second has no name looked up. Read and Write are Plc()'s ReadVariable and
/// WriteVariable of the name, errors included. It converts to its name.
class PlcName {
 public:
  PlcName() = default;
  PlcName(std::string name) : name_(std::move(name)) {}  // NOLINT: reads as its name
  PlcName(const char* name) : name_(name) {}             // NOLINT
  PlcName& operator=(std::string name) {
    name_ = std::move(name);
    plc_ = 0;
    return *this;
  }
  PlcName& operator=(const char* name) { return *this = std::string(name); }

  const std::string& name() const { return name_; }
  operator const std::string&() const { return name_; }  // NOLINT
  bool empty() const { return name_.empty(); }

  /// Plc().ReadVariable(name()), by the handle.
  Value Read() const;
  /// Plc().WriteVariable(name(), value), by the handle.
  int16_t Write(const Value& value) const;

  friend bool operator==(const PlcName& a, const PlcName& b) { return a.name_ == b.name_; }
  friend bool operator==(const PlcName& a, const std::string& b) { return a.name_ == b; }
  friend bool operator==(const PlcName& a, const char* b) { return a.name_ == b; }

 private:
  /// The thread's PLC object, with the handle resolved on it.
  PlcVariables& Resolved() const;

  std::string name_;
  mutable PlcHandle handle_ = kNoPlcHandle;
  mutable uint64_t plc_ = 0;  // the serial of the PLC object the handle is of; 0: none
};

std::ostream& operator<<(std::ostream& out, const PlcName& name);

}  // namespace vk
