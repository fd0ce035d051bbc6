#include "platform/modbus/registers.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>

#include "platform/modbus/errors.h"
#include "platform/runtime_error.h"

namespace vk::modbus {

namespace {

uint16_t Swap(uint16_t r) { return static_cast<uint16_t>((r << 8) | (r >> 8)); }

// Must stay the exact inverse of Split. With 0x11223344 the registers are 1122 3344 for ABCD, 3344
// 1122 for CDAB, 2211 4433 for BADC and 4433 2211 for DCBA.
uint32_t Join(uint16_t r0, uint16_t r1, ByteOrder order) {
  switch (order) {
    case ByteOrder::ABCD:
      return (uint32_t{r0} << 16) | r1;
    case ByteOrder::CDAB:
      return (uint32_t{r1} << 16) | r0;
    case ByteOrder::BADC:
      return (uint32_t{Swap(r0)} << 16) | Swap(r1);
    case ByteOrder::DCBA:
      return (uint32_t{Swap(r1)} << 16) | Swap(r0);
  }
  return 0;
}

void Split(uint32_t v, ByteOrder order, uint16_t* out) {
  uint16_t high = static_cast<uint16_t>(v >> 16), low = static_cast<uint16_t>(v);
  switch (order) {
    case ByteOrder::ABCD:
      out[0] = high, out[1] = low;
      break;
    case ByteOrder::CDAB:
      out[0] = low, out[1] = high;
      break;
    case ByteOrder::BADC:
      out[0] = Swap(high), out[1] = Swap(low);
      break;
    case ByteOrder::DCBA:
      out[0] = Swap(low), out[1] = Swap(high);
      break;
  }
}

/// The elements of `row` as T, made from each element's bits by `convert`: a
/// scalar by `scalar`, an array by `array`.
template <class T, class Convert, class Scalar, class Array>
Value Decode(const TagRow& row, const uint16_t* registers, Convert convert, Scalar scalar,
             Array array) {
  // The caller must supply count * width registers; nothing here checks the length.
  const int width = Width(row.type);
  auto element = [&](int i) {
    const uint16_t* r = registers + i * width;
    return convert(width == 1 ? uint32_t{r[0]} : Join(r[0], r[1], row.byte_order));
  };
  // A count of 1 gives a scalar, not an array of one element.
  if (row.count == 1) return scalar(element(0));
  std::vector<T> out(static_cast<size_t>(row.count));
  for (int i = 0; i < row.count; ++i) out[static_cast<size_t>(i)] = element(i);
  return array(std::move(out));
}

[[noreturn]] void Fail(int32_t number, const std::string& what, const TagRow& row) {
  throw RuntimeError(number, what + " for the PLC variable " + row.name, kSource);
}

std::string NumberText(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

/// The bits of one element; integers are rounded to even first.
uint32_t Bits(const TagRow& row, double v, int index) {
  // The limits are compared after rounding, so for int16 32767.4 is stored as 32767 while 32767.5
  // becomes 32768 and fails. The negated test also rejects NaN, which compares false with both
  // limits; casting it to an integer would be undefined.
  auto range = [&](double low, double high) {
    double r = std::nearbyint(v);
    if (!(r >= low && r <= high)) {
      std::string where = row.count > 1 ? " (element " + std::to_string(index) + ")" : "";
      Fail(err::kOverflow,
           "Overflow: " + NumberText(v) + where + " does not fit " + TypeName(row.type), row);
    }
    return r;
  };
  switch (row.type) {
    case RegisterType::Int16:
      // Going through uint16 keeps the upper half of the result clear: -2 gives 0x0000FFFE.
      return static_cast<uint16_t>(static_cast<int16_t>(range(INT16_MIN, INT16_MAX)));
    case RegisterType::Uint16:
      return static_cast<uint16_t>(range(0, UINT16_MAX));
    case RegisterType::Int32:
      return static_cast<uint32_t>(static_cast<int32_t>(range(INT32_MIN, INT32_MAX)));
    case RegisterType::Uint32:
      return static_cast<uint32_t>(range(0, UINT32_MAX));
    case RegisterType::Float32:
      // Infinities and NaN pass, since float32 can represent them; only a finite number too large
      // for it is an overflow.
      if (std::isfinite(v) && std::fabs(v) > FLT_MAX) {
        Fail(err::kOverflow, "Overflow: " + NumberText(v) + " does not fit float32", row);
      }
      return std::bit_cast<uint32_t>(static_cast<float>(v));
  }
  return 0;
}

}  // namespace

Value DecodeRegisters(const TagRow& row, const uint16_t* registers) {
  switch (row.type) {
    case RegisterType::Int16:
      // The bits arrive zero-extended, so they are cut to 16 before the sign is read: 0xFFFE gives
      // -2, not 65534.
      return Decode<int16_t>(
          row, registers, [](uint32_t b) { return static_cast<int16_t>(static_cast<uint16_t>(b)); },
          [](int16_t v) { return Value::Int16(v); },
          [](std::vector<int16_t> v) { return Value::Int16Array(std::move(v)); });
    case RegisterType::Uint16:
    case RegisterType::Int32:
      // A uint16 is at most 65535, so both fit the 32-bit kind.
      return Decode<int32_t>(
          row, registers, [](uint32_t b) { return static_cast<int32_t>(b); },
          [](int32_t v) { return Value::Int32(v); },
          [](std::vector<int32_t> v) { return Value::Int32Array(std::move(v)); });
    // A double holds every uint32 exactly, whereas the Int32 kind would turn values above
    // 2147483647 negative.
    case RegisterType::Uint32:
      return Decode<double>(
          row, registers, [](uint32_t b) { return static_cast<double>(b); },
          [](double v) { return Value::Double(v); },
          [](std::vector<double> v) { return Value::DoubleArray(std::move(v)); });
    case RegisterType::Float32:
      return Decode<float>(
          row, registers, [](uint32_t b) { return std::bit_cast<float>(b); },
          [](float v) { return Value::Single(v); },
          [](std::vector<float> v) { return Value::SingleArray(std::move(v)); });
  }
  return Value();
}

std::vector<uint16_t> EncodeValue(const TagRow& row, const Value& value) {
  int elements = 1;
  if (value.IsArray()) {
    elements = value.Count();
    if (elements < 1 || elements > row.count) {
      Fail(err::kSubscript,
           "Subscript out of range: an array of " + std::to_string(elements) +
               " elements, the PLC holds " + std::to_string(row.count),
           row);
    }
  } else if (row.count > 1) {
    Fail(err::kTypeMismatch,
         "Type mismatch: a single value, the PLC holds an array of " + std::to_string(row.count),
         row);
  }
  const int width = Width(row.type);
  std::vector<uint16_t> out(static_cast<size_t>(elements * width));
  // A 16-bit array into 16-bit registers, nearly every record: every element fits.
  if (const int16_t* same = value.Int16Elements();
      same != nullptr && row.type == RegisterType::Int16) {
    std::transform(same, same + elements, out.begin(),
                   [](int16_t v) { return static_cast<uint16_t>(v); });
    return out;
  }
  for (int i = 0; i < elements; ++i) {
    double v = 0;
    try {
      v = value.IsArray() ? value.NumberAt(i) : value.ToDouble();
    } catch (const RuntimeError& e) {
      Fail(e.number(), e.description(), row);
    }
    uint32_t bits = Bits(row, v, i);
    if (width == 1) {
      out[static_cast<size_t>(i)] = static_cast<uint16_t>(bits);
    } else {
      Split(bits, row.byte_order, &out[static_cast<size_t>(i) * 2]);
    }
  }
  return out;
}

}  // namespace vk::modbus
