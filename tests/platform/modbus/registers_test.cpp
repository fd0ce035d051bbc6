#include "platform/modbus/registers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/runtime_error.h"

namespace vk::modbus {
namespace {

// The fixed name X matters: the error test searches descriptions for "PLC variable X", so changing
// it here breaks that check.
TagRow Row(RegisterType type, int count = 1, ByteOrder order = ByteOrder::ABCD) {
  TagRow row;
  row.name = "X";
  row.type = type;
  row.count = count;
  row.byte_order = order;
  return row;
}

TEST(RegistersTest, EveryTypeAndByteOrderHasItsKnownRegisters) {
  // Given known register contents, each type and byte order should decode to its
  // value of its kind and encode back to the same registers.
  struct Case {
    RegisterType type;
    // The letters stand for the value's bytes from the most significant down. For 0x12345678, CDAB
    // swaps the two registers (5678 1234), BADC swaps the bytes inside each (3412 7856), and DCBA
    // does both (7856 3412).
    ByteOrder order;
    std::vector<uint16_t> registers;
    // Unsigned types come back in a wider kind: 65534 exceeds an Int16 and 4294967294 exceeds an
    // Int32, so they are held as Int32 and Double.
    Value value;
  } cases[] = {
      {RegisterType::Int16, ByteOrder::ABCD, {0xFFFE}, Value::Int16(-2)},
      {RegisterType::Int16, ByteOrder::ABCD, {0x7FFF}, Value::Int16(32767)},
      {RegisterType::Uint16, ByteOrder::ABCD, {0xFFFE}, Value::Int32(65534)},
      {RegisterType::Int32, ByteOrder::ABCD, {0x1234, 0x5678}, Value::Int32(0x12345678)},
      {RegisterType::Int32, ByteOrder::CDAB, {0x5678, 0x1234}, Value::Int32(0x12345678)},
      {RegisterType::Int32, ByteOrder::BADC, {0x3412, 0x7856}, Value::Int32(0x12345678)},
      {RegisterType::Int32, ByteOrder::DCBA, {0x7856, 0x3412}, Value::Int32(0x12345678)},
      {RegisterType::Int32, ByteOrder::ABCD, {0xFFFF, 0xFFFF}, Value::Int32(-1)},
      {RegisterType::Uint32, ByteOrder::ABCD, {0xFFFF, 0xFFFE}, Value::Double(4294967294.0)},
      {RegisterType::Uint32, ByteOrder::DCBA, {0x0100, 0x0000}, Value::Double(1)},
      // 1.5f is 0x3FC00000.
      {RegisterType::Float32, ByteOrder::ABCD, {0x3FC0, 0x0000}, Value::Single(1.5f)},
      {RegisterType::Float32, ByteOrder::CDAB, {0x0000, 0x3FC0}, Value::Single(1.5f)},
      {RegisterType::Float32, ByteOrder::BADC, {0xC03F, 0x0000}, Value::Single(1.5f)},
      {RegisterType::Float32, ByteOrder::DCBA, {0x0000, 0xC03F}, Value::Single(1.5f)},
  };
  for (const Case& c : cases) {
    TagRow row = Row(c.type, 1, c.order);
    std::string where = std::string(TypeName(c.type)) + " " + ByteOrderName(c.order);
    // Only a pointer is passed, so the vector must hold as many registers as the row's type and
    // count call for.
    EXPECT_EQ(c.value, DecodeRegisters(row, c.registers.data())) << where;
    EXPECT_EQ(c.registers, EncodeValue(row, c.value)) << where;
  }
}

TEST(RegistersTest, ArraysDecodeFromIndexZeroInTheirKind) {
  // Given three int32 in CDAB, the value should be a 32-bit array in register order.
  TagRow row = Row(RegisterType::Int32, 3, ByteOrder::CDAB);
  // The low word comes first in each pair: {1, 0} is 0x00000001, {0, 1} is 0x00010000 or 65536,
  // and two 0xFFFF words are -1.
  std::vector<uint16_t> registers = {1, 0, 0, 1, 0xFFFF, 0xFFFF};
  Value v = DecodeRegisters(row, registers.data());
  ASSERT_TRUE(v.IsArray());
  EXPECT_EQ(3, v.Count());
  EXPECT_EQ(Value::Int32(1), v.At(0));
  EXPECT_EQ(Value::Int32(65536), v.At(1));
  EXPECT_EQ(Value::Int32(-1), v.At(2));
  EXPECT_EQ(registers, EncodeValue(row, v));
  EXPECT_EQ(Value::Kind::Int16,
            DecodeRegisters(Row(RegisterType::Int16, 2), registers.data()).At(1).kind());
}

TEST(RegistersTest, EncodingRoundsToEvenAndWritesAShorterArrayFromIndexZero) {
  // Given 2.5 and 3.5 for int16, they should round to 2 and 4; an array of two for a
  // row of four should give the registers of two.
  EXPECT_EQ(std::vector<uint16_t>({2}), EncodeValue(Row(RegisterType::Int16), Value::Double(2.5)));
  EXPECT_EQ(std::vector<uint16_t>({4}), EncodeValue(Row(RegisterType::Int16), Value::Double(3.5)));
  EXPECT_EQ(std::vector<uint16_t>({7, 8}),
            EncodeValue(Row(RegisterType::Int16, 4), Value::Int16Array({7, 8})));
  EXPECT_EQ(std::vector<uint16_t>({9}),
            EncodeValue(Row(RegisterType::Uint16), Value::Int16Array({9})));
  // A 16-bit array into int16 registers, negative elements in two's complement.
  EXPECT_EQ(std::vector<uint16_t>({0xFFFE, 0x7FFF, 0x8000}),
            EncodeValue(Row(RegisterType::Int16, 3), Value::Int16Array({-2, 32767, -32768})));
}

TEST(RegistersTest, ValuesTheRowCannotTakeRaiseNamingTheVariable) {
  // Given values that do not fit, the error should carry the usual number and name
  // the variable.
  struct Case {
    TagRow row;
    Value value;
    // Range failures, NaN included, give kOverflow; too many elements give kSubscript; a single
    // value for an array row, or text for a number, gives kTypeMismatch.
    int32_t number;
    const char* part;
  } cases[] = {
      {Row(RegisterType::Int16), Value::Int32(40000), err::kOverflow, "does not fit int16"},
      {Row(RegisterType::Uint16), Value::Int16(-1), err::kOverflow, "does not fit uint16"},
      {Row(RegisterType::Uint32), Value::Double(4294967296.0), err::kOverflow, "uint32"},
      {Row(RegisterType::Int32), Value::Double(std::nan("")), err::kOverflow, "int32"},
      {Row(RegisterType::Float32), Value::Double(1e300), err::kOverflow, "float32"},
      {Row(RegisterType::Int16, 3), Value::Int32Array({1, 70000, 3}), err::kOverflow,
       "(element 1)"},
      {Row(RegisterType::Int16, 2), Value::Int16Array({1, 2, 3}), err::kSubscript,
       "an array of 3 elements, the PLC holds 2"},
      {Row(RegisterType::Int16, 2), Value::Int16(1), err::kTypeMismatch, "a single value"},
      {Row(RegisterType::Int16), Value::String("abc"), err::kTypeMismatch, "X"},
  };
  for (const Case& c : cases) {
    try {
      EncodeValue(c.row, c.value);
      // Reached only if EncodeValue returns; the failure is recorded without leaving the loop, so
      // later cases still run.
      ADD_FAILURE() << "no error for " << c.value.Describe();
    } catch (const RuntimeError& e) {
      EXPECT_EQ(c.number, e.number()) << e.description();
      EXPECT_NE(std::string::npos, e.description().find(c.part)) << e.description();
      EXPECT_NE(std::string::npos, e.description().find("PLC variable X")) << e.description();
      EXPECT_EQ("Modbus", e.source());
    }
  }
}

}  // namespace
}  // namespace vk::modbus
