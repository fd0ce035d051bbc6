#include "platform/modbus/heartbeat.h"

#include "platform/modbus/link.h"

namespace vk::modbus {

bool ModbusLink::Beat() {
  Impl& i = *impl_;
  Heartbeat& heartbeat = i.heartbeat;
  if (!heartbeat.enabled()) return false;
  std::string failure;
  // A counted array's read may follow its counter's: the heartbeat comes between them
  // from the host's loop, and is none of their business.
  const plc::CountedArrays::Turn turn = i.counted.turn();
  try {
    const int variable =
        heartbeat.variable() >= 0 ? heartbeat.variable() : i.Find(heartbeat.name());
    // What the PLC holds now, read afresh: a value the host did not write is another
    // writer's, which keeps the PLC's watchdog from seeing this host stop.
    if (heartbeat.Checkable(i.stats.connects)) {
      const Value held = i.image.ReadValue(variable, true, nullptr);
      const int64_t connects = i.stats.connects;
      const uint16_t value = static_cast<uint16_t>(held.ToInt32());
      const bool rival = heartbeat.Rival(value, connects);
      if (rival != rival_ && on_heartbeat) {
        on_heartbeat(heartbeat.name(), rival,
                     rival ? "the PLC holds " + std::to_string(value) + " in " + heartbeat.name() +
                                 ", which this host did not write"
                           : "");
      }
      rival_ = rival;
    }
    const Value value = heartbeat.Next();
    try {
      i.Write(variable, value);
      heartbeat.Wrote(i.stats.connects);
      ++i.stats.beats;
    } catch (const RuntimeError& e) {
      failure = e.description();
    }
    if (on_write) on_write(heartbeat.name(), value, failure);
  } catch (const RuntimeError& e) {
    failure = e.description();  // the read back: the stations' own calls tell
  }
  return failure.empty();
}

}  // namespace vk::modbus
