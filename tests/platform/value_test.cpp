#include "platform/value.h"

#include <gtest/gtest.h>

#include "platform/runtime_error.h"

namespace vk {
namespace {

int ErrorNumberOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const RuntimeError& e) {
    return e.number();
  }
  return 0;
}

TEST(ValueTest, RoundsHalfToEvenWhenNarrowing) {
  EXPECT_EQ(2, Value::Double(2.5).ToInt16());
  EXPECT_EQ(4, Value::Double(3.5).ToInt16());
  EXPECT_EQ(-2, Value::Double(-2.5).ToInt16());
  EXPECT_EQ(0, Value().ToInt16());
}

TEST(ValueTest, RaisesTheHostsErrorNumbers) {
  EXPECT_EQ(err::kOverflow, ErrorNumberOf([] { Value::Int32(40000).ToInt16(); }));
  EXPECT_EQ(err::kTypeMismatch, ErrorNumberOf([] { Value::String("x").ToInt16(); }));
  EXPECT_EQ(err::kTypeMismatch, ErrorNumberOf([] { Value::Int16(3).UBound(); }));
  EXPECT_EQ(err::kSubscript, ErrorNumberOf([] { Value::Int16Array({1, 2}).At(2); }));
  EXPECT_EQ(err::kTypeMismatch, ErrorNumberOf([] { Value::Int16Array({1}).ToText(); }));
}

}  // namespace
}  // namespace vk
