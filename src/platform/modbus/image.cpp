/*
 * Reads PLC variables through an image of their last values, fetching neighbouring registers in
 * one request. BuildBlocks groups the scalars once, at construction; ReadValue then answers from
 * the image or refreshes the scalar's block, if useful together with other due blocks, and Fill
 * decodes the registers into the image. Written and WriteFailed keep the image in step with
 * writes. A block has the same number in blocks_ and image_, and places_ leads from a variable to
 * its scalar and register offset.
 */
#include "platform/modbus/image.h"

#include <algorithm>
#include <tuple>

#include "platform/modbus/errors.h"
#include "platform/modbus/registers.h"

namespace vk::modbus {

RegisterImage::RegisterImage(const ModbusConfig& config, const std::vector<Variable>& variables,
                             std::vector<std::unique_ptr<Wire>>& wires, ModbusLink::Stats& stats)
    : variables_(variables),
      wires_(wires),
      stats_(stats),
      image_(config.image_max_age_ms),
      places_(variables.size()),
      max_in_flight_(std::clamp(config.max_in_flight, 1, kMaxInFlight)) {
  // With the image off no variable is given a place.
  if (image_.enabled()) BuildBlocks();
}

void RegisterImage::BuildBlocks() {
  std::vector<int> scalars;
  for (size_t i = 0; i < variables_.size(); ++i) {
    // Arrays stay out of the blocks.
    if (variables_[i].row.count == 1) scalars.push_back(static_cast<int>(i));
  }
  auto variable = [&](int i) -> const Variable& { return variables_[static_cast<size_t>(i)]; };
  // Sorting brings neighbouring registers together, so the loop below needs to look only at the
  // last block.
  std::sort(scalars.begin(), scalars.end(), [&](int a, int b) {
    const Variable &x = variable(a), &y = variable(b);
    return std::tie(x.connection, x.row.unit, x.row.table, x.row.address) <
           std::tie(y.connection, y.row.unit, y.row.table, y.row.address);
  });
  std::vector<int> connection_of;  // by block
  for (int index : scalars) {
    const Variable& scalar = variable(index);
    const TagRow& row = scalar.row;
    Block* last = blocks_.empty() ? nullptr : &blocks_.back();
    // A scalar joins only when it starts exactly where the block ends: after a two-register value
    // at 100, one at 102 joins and one at 103 does not. A second name for the same address starts
    // a new block too, as does a row that would pass the read limit.
    bool joins = last != nullptr && connection_of.back() == scalar.connection &&
                 last->unit == row.unit && last->table == row.table &&
                 last->first + last->count == row.address &&
                 last->count + row.Registers() <= kMaxReadRegisters;
    if (!joins) {
      Block b;
      b.unit = row.unit;
      b.table = row.table;
      b.first = row.address;
      blocks_.push_back(std::move(b));
      connection_of.push_back(scalar.connection);
      // push_back may move the blocks, so the pointer is taken again.
      last = &blocks_.back();
    }
    last->variables.push_back(index);
    last->count += row.Registers();
  }
  for (size_t b = 0; b < blocks_.size(); ++b) {
    // Blocks are added in the order of blocks_, because the number returned here is later used as
    // an index into it.
    const int number =
        image_.AddBlock(connection_of[b], static_cast<int>(blocks_[b].variables.size()));
    int offset = 0;
    for (size_t k = 0; k < blocks_[b].variables.size(); ++k) {
      const int index = blocks_[b].variables[k];
      // The scalar counts variables while the offset counts registers: rows of 2, 1 and 2
      // registers get offsets 0, 2 and 3.
      places_[static_cast<size_t>(index)] = {image_.first(number) + static_cast<int>(k), offset};
      offset += variable(index).row.Registers();
    }
  }
}

// `registers` must hold the whole block. The time passed on is when the request was sent, not when
// the answer came, so the values are not taken for newer than they may be.
void RegisterImage::Fill(int number, const uint16_t* registers, Clock::time_point sent) {
  const Block& b = blocks_[static_cast<size_t>(number)];
  for (int index : b.variables) {
    const Place& place = places_[static_cast<size_t>(index)];
    image_.Set(place.scalar, DecodeRegisters(variables_[static_cast<size_t>(index)].row,
                                             registers + place.offset));
  }
  image_.Filled(number, sent);
}

void RegisterImage::ReadBlock(int number, const std::string& name) {
  const Block& b = blocks_[static_cast<size_t>(number)];
  const Clock::time_point sent = Clock::now();
  registers_.resize(static_cast<size_t>(b.count));
  // A block can mix types, so it is fetched as 16-bit registers and Fill applies each row's own
  // type.
  ReadRegisters(*wires_[static_cast<size_t>(image_.group(number))], b.unit, b.table, b.first,
                b.count, RegisterType::Int16, registers_.data(),
                {Purpose::Kind::ReadInBlock, &name, b.unit, b.table, b.first, b.count});
  Fill(number, registers_.data(), sent);
}

// The first number must be the block the caller wants, and all must share its connection, since
// the wire is chosen from the first. Only that block's exception is thrown; those of the others
// just change how the image treats them.
void RegisterImage::ReadBlocks(const std::vector<int>& numbers, const std::string& name) {
  size_t total = 0;
  for (int number : numbers)
    total += static_cast<size_t>(blocks_[static_cast<size_t>(number)].count);
  // Sized in full before pointers into it are handed out, as growing it later could move the
  // buffer. Blocks of 3 and 5 registers need 8 and start at 0 and 3.
  batch_.resize(total);
  reads_.clear();
  size_t offset = 0;
  for (size_t k = 0; k < numbers.size(); ++k) {
    const Block& b = blocks_[static_cast<size_t>(numbers[k])];
    const uint8_t function = b.table == Table::Holding ? MODBUS_FC_READ_HOLDING_REGISTERS
                                                       : MODBUS_FC_READ_INPUT_REGISTERS;
    BlockRead read;
    read.ask = {b.unit, function, b.first, b.count, nullptr};
    read.out = batch_.data() + offset;
    read.purpose = {k == 0 ? Purpose::Kind::ReadInBlock : Purpose::Kind::ReadForImage,
                    k == 0 ? &name : nullptr,
                    b.unit,
                    b.table,
                    b.first,
                    b.count};
    reads_.push_back(read);
    offset += static_cast<size_t>(b.count);
  }
  Wire& wire = *wires_[static_cast<size_t>(image_.group(numbers.front()))];
  // What was answered before a fault is as good as a read of its own.
  auto take_answers = [&] {
    for (size_t k = 0; k < reads_.size(); ++k) {
      const BlockRead& read = reads_[k];
      const int number = numbers[k];
      if (!read.answered) continue;
      if (read.exception == 0) {
        Fill(number, read.out, read.sent);
      } else if (k > 0) {
        // An exception for a block of several variables may concern only one of them, so they are
        // read singly from now on. A block of one has nothing to split and is dropped.
        if (blocks_[static_cast<size_t>(number)].variables.size() > 1) {
          image_.ReadAlone(number);
        } else {
          image_.Drop(number);
        }
      }
    }
  };
  try {
    wire.ReadTogether(reads_, max_in_flight_);
  } catch (const RuntimeError&) {
    // reads_ already holds the answers that came before the fault, so they are stored before the
    // error goes on.
    take_answers();
    throw;
  }
  take_answers();
  if (reads_.front().exception != 0) {
    throw ExceptionError(reads_.front().exception, reads_.front().purpose);
  }
}

// Arrays and blocks marked for single reads bypass the image. `fresh` skips the stored value but
// still refreshes the whole block, and `from_image` becomes true only when no request was made.
Value RegisterImage::ReadValue(int variable, bool fresh, bool* from_image) {
  if (from_image != nullptr) *from_image = false;
  const Place& place = places_[static_cast<size_t>(variable)];
  if (place.scalar < 0) return ReadAlone(variable);
  const int block = image_.block_of(place.scalar);
  if (image_.alone(block)) return ReadAlone(variable);
  if (!fresh && image_.Answers(block, Clock::now())) {
    ++stats_.image_reads;
    if (from_image != nullptr) *from_image = true;
    return image_.value(place.scalar);
  }
  try {
    const std::string& name = variables_[static_cast<size_t>(variable)].row.name;
    // With one request in flight at most, other due blocks are not looked for and the wanted one
    // is read by itself.
    if (max_in_flight_ > 1) image_.Due(block, Clock::now(), max_in_flight_, due_);
    if (max_in_flight_ > 1 && due_.size() > 1) {
      ReadBlocks(due_, name);
    } else {
      ReadBlock(block, name);
    }
    return image_.value(place.scalar);
  } catch (const RuntimeError& e) {
    image_.Drop(block);
    // Only an exception answer for a block of several variables is worth another try: if one
    // register of three is refused, the other two can still be read singly. Other faults, and a
    // block of one, go to the caller.
    if (e.number() != modbuserr::kException ||
        blocks_[static_cast<size_t>(block)].variables.size() == 1) {
      throw;
    }
    image_.ReadAlone(block);  // read this one alone, and the others from now on
  }
  return ReadAlone(variable);
}

// Reads just this row's registers, for an array all of its elements, and leaves the image
// untouched.
Value RegisterImage::ReadAlone(int variable) {
  const Variable& v = variables_[static_cast<size_t>(variable)];
  const TagRow& row = v.row;
  std::vector<uint16_t> registers(static_cast<size_t>(row.Registers()));
  ReadRegisters(
      *wires_[static_cast<size_t>(v.connection)], row.unit, row.table, row.address, row.Registers(),
      row.type, registers.data(),
      {Purpose::Kind::Read, &row.name, row.unit, row.table, row.address, row.Registers()});
  return DecodeRegisters(row, registers.data());
}

// Takes the registers as written, in the row's own layout, and stores the decoded value. The block
// is not marked as filled, because its other scalars were not read again.
void RegisterImage::Written(int variable, const std::vector<uint16_t>& registers) {
  const Place& place = places_[static_cast<size_t>(variable)];
  if (place.scalar < 0) return;
  image_.Set(place.scalar,
             DecodeRegisters(variables_[static_cast<size_t>(variable)].row, registers.data()));
}

// After a failed write the register may hold either the old or the new value, so the stored block
// is dropped.
void RegisterImage::WriteFailed(int variable) {
  const Place& place = places_[static_cast<size_t>(variable)];
  if (place.scalar >= 0) image_.Drop(image_.block_of(place.scalar));
}

}  // namespace vk::modbus
