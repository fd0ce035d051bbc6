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
      // A request of its own: the image would answer with the host's own write, and a
      // block read for it would move the stations' reads.
      const Variable& v = i.variables[static_cast<size_t>(variable)];
      Purpose purpose{Purpose::Kind::Read, &v.row.name, v.row.unit, v.row.table, v.row.address, 1};
      uint16_t value = 0;
      ReadRegisters(*i.wires[static_cast<size_t>(v.connection)], v.row.unit, v.row.table,
                    v.row.address, 1, v.row.type, &value, purpose);
      const int64_t connects = i.stats.connects;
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
  i.counted.Resume(turn);
  return failure.empty();
}

}  // namespace vk::modbus
