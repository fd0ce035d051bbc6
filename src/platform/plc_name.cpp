/*
 * Reads and writes a PLC variable by a cached handle, which Resolved() renews first when the
 * thread's PLC object has another serial.
 */
#include "platform/plc_name.h"

#include <ostream>

#include "platform/environment.h"

namespace vk {

PlcVariables& PlcName::Resolved() const {
  uint64_t serial = 0;
  PlcVariables& plc = Plc(serial);
  if (plc_ != serial) {
    handle_ = plc.Resolve(name_);
    // Stored last: if Resolve throws, the next call tries again.
    plc_ = serial;
  }
  return plc;
}

Value PlcName::Read() const {
  PlcVariables& plc = Resolved();
  return plc.Read(handle_, name_);
}

int16_t PlcName::Write(const Value& value) const {
  PlcVariables& plc = Resolved();
  return plc.Write(handle_, name_, value);
}

std::ostream& operator<<(std::ostream& out, const PlcName& name) { return out << name.name(); }

}  // namespace vk
