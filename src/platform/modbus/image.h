#pragma once

// The Modbus backend's filling of the process image: the scalars of the tag map in
// blocks of consecutive registers, each block read in one request. Inside the backend
// only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/modbus/modbus_plc.h"
#include "platform/modbus/tag_map.h"
#include "platform/modbus/wire.h"
#include "platform/plc/counted_arrays.h"
#include "platform/plc/process_image.h"
#include "platform/value.h"

namespace vk::modbus {

/// A variable of the tag map as the link holds it: its row and its connection.
struct Variable {
  TagRow row;
  int connection = 0;  // the index of the connection it is read and written on
};

/// The scalars of the map (count 1) that lie in consecutive registers of one unit and
/// table, on one connection, form blocks of at most 125 registers: a block of the
/// process image each, the connection its group. Reading a scalar reads its whole block
/// in one request and answers the block's other scalars from it while the image answers
/// them (ImageMaxAgeMs); arrays, and every variable when the age is 0, are read at once.
/// A block the PLC refuses with an exception is read variable by variable until its
/// connection is made again.
class RegisterImage : public plc::VariableReads {
 public:
  /// `variables` and `wires` (by connection) must outlive it.
  RegisterImage(const ModbusConfig& config, const std::vector<Variable>& variables,
                std::vector<std::unique_ptr<Wire>>& wires, ModbusLink::Stats& stats);

  /// A variable's value: a scalar of a block from the image while the image answers it
  /// (never when `fresh`; `from_image` tells), else by a request.
  Value ReadValue(int variable, bool fresh, bool* from_image) override;
  /// The PLC confirmed the write of `registers` into `variable`: the image holds them.
  void Written(int variable, const std::vector<uint16_t>& registers);
  /// A write of `variable` failed: the PLC may or may not hold the value now.
  void WriteFailed(int variable);
  /// A new connection: the PLC may have come back with other values and another program.
  void Forget(int connection) { image_.Forget(connection); }

 private:
  /// A block's registers, read in one request; the block of the image with the same
  /// number.
  struct Block {
    int unit = 1;
    Table table = Table::Holding;
    int first = 0;               // its first register
    int count = 0;               // registers
    std::vector<int> variables;  // its scalars, in the image's order
  };
  /// Where a variable lies in the image.
  struct Place {
    int scalar = -1;  // -1: read alone
    int offset = 0;   // of its first register in its block
  };

  void BuildBlocks();
  /// Reads block `number` in one request and sets its scalars; `name` names the
  /// variable whose read asked for it.
  void ReadBlock(int number, const std::string& name);
  /// Reads the blocks `numbers` (of one connection; the first is the one `name`'s read
  /// asked for) in flight together, and sets the scalars of each block answered. An
  /// exception to another block makes it be read alone (one of a single scalar is
  /// dropped, so that its own read tells); one to the first raises as ReadBlock would.
  void ReadBlocks(const std::vector<int>& numbers, const std::string& name);
  /// Sets block `number`'s scalars from its `registers`, read from a request sent at
  /// `sent`.
  void Fill(int number, const uint16_t* registers, Clock::time_point sent);
  Value ReadAlone(int variable);

  const std::vector<Variable>& variables_;
  std::vector<std::unique_ptr<Wire>>& wires_;
  ModbusLink::Stats& stats_;
  plc::ProcessImage image_;
  std::vector<Block> blocks_;
  std::vector<Place> places_;        // by variable
  std::vector<uint16_t> registers_;  // a block's, as read
  int max_in_flight_ = 1;
  // Kept for their capacity: the blocks due together, their reads and registers.
  std::vector<int> due_;
  std::vector<BlockRead> reads_;
  std::vector<uint16_t> batch_;
};

}  // namespace vk::modbus
