#include "platform/modbus/heartbeat.h"

#include "platform/modbus/link.h"

namespace vk::modbus {

bool ModbusLink::Beat() {
  Impl& i = *impl_;
  Heartbeat& heartbeat = i.heartbeat;
  if (!heartbeat.enabled()) return false;
  const Value value = heartbeat.Next();
  std::string failure;
  // A counted array's read may follow its counter's: the heartbeat comes between them
  // from the host's loop, and is none of their business.
  const plc::CountedArrays::Turn turn = i.counted.turn();
  try {
    i.Write(heartbeat.variable() >= 0 ? heartbeat.variable() : i.Find(heartbeat.name()), value);
    ++i.stats.beats;
  } catch (const RuntimeError& e) {
    failure = e.description();
  }
  i.counted.Resume(turn);
  if (on_write) on_write(heartbeat.name(), value, failure);
  return failure.empty();
}

}  // namespace vk::modbus
