#pragma once

#include <cstdint>
#include <vector>

#include "platform/modbus/tag_map.h"
#include "platform/value.h"

namespace vk::modbus {

// A PLC variable's value and its registers, both ways, by the variable's row of the
// tag map. Shared by the client and the PLC simulator, so both speak one layout.
//
// Kinds: int16 gives 16-bit values; uint16 and int32 32-bit values (the 16-bit kind
// is signed); uint32 64-bit floating values (every uint32 is exact in one, while the
// 32-bit kind stops at 2147483647); float32 single values. A count of 1 gives a
// scalar, more an array from index 0.

/// The Value of `row` from its row.Registers() registers at `registers`.
Value DecodeRegisters(const TagRow& row, const uint16_t* registers);

/// The registers that hold `value` in `row`'s layout. A scalar row takes a number
/// or an array of one element; an array row takes an array of 1 to row.count
/// elements (the registers of the missing ones are not written). Raises a
/// RuntimeError naming the variable: 13 for a non-number or a scalar for an array
/// row, 9 for too many or no elements, 6 for a number the type cannot hold
/// (integers round to even first).
std::vector<uint16_t> EncodeValue(const TagRow& row, const Value& value);

}  // namespace vk::modbus
