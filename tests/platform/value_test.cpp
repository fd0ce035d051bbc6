#include "platform/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "platform/clock.h"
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

// Given halves and near-halves, narrowing should round half to even, as the host does.
TEST(ValueTest, RoundsHalfToEvenWhenNarrowing) {
  EXPECT_EQ(2, Value::Double(2.5).ToInt16());
  EXPECT_EQ(4, Value::Double(3.5).ToInt16());
  EXPECT_EQ(-2, Value::Double(-2.5).ToInt16());
  EXPECT_EQ(0, Value().ToInt16());
}

// Given a table of floating values, both integer conversions should round half to even.
TEST(ValueTest, RoundingTable) {
  static const struct {
    double in;
    int32_t out;
  } cases[] = {
      {0.5, 0},         {1.5, 2},           {-0.5, 0},     {-1.5, -2},
      {2.4999, 2},      {2.5001, 3},        {-2.5001, -3}, {0.49999999999999994, 0},
      {32766.5, 32766}, {-32768.5, -32768},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.out, Value::Double(c.in).ToInt16()) << c.in;
    EXPECT_EQ(c.out, Value::Double(c.in).ToInt32()) << c.in;
    EXPECT_EQ(c.out, Value::Single(static_cast<float>(c.in)).ToInt32()) << c.in;
  }
  EXPECT_EQ(2147483646, Value::Double(2147483646.5).ToInt32());
  EXPECT_EQ(-2147483647 - 1, Value::Double(-2147483648.5).ToInt32());
}

// Given values just inside and just outside the integer ranges, conversions should give
// the value or error 6.
TEST(ValueTest, OverflowAtTheRangeEdges) {
  static const struct {
    Value v;
    int int16_error;
    int int32_error;
  } cases[] = {
      {Value::Double(32767.49), 0, 0},
      {Value::Double(32767.5), err::kOverflow, 0},
      {Value::Double(-32768.51), err::kOverflow, 0},
      {Value::Int32(40000), err::kOverflow, 0},
      {Value::Int32(-32769), err::kOverflow, 0},
      {Value::Double(2147483647.49), err::kOverflow, 0},
      {Value::Double(2147483647.5), err::kOverflow, err::kOverflow},
      {Value::Double(-2147483649.0), err::kOverflow, err::kOverflow},
      {Value::Double(1e300), err::kOverflow, err::kOverflow},
      {Value::Double(std::numeric_limits<double>::infinity()), err::kOverflow, err::kOverflow},
      {Value::Double(std::nan("")), err::kOverflow, err::kOverflow},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.int16_error, ErrorNumberOf([&] { c.v.ToInt16(); })) << c.v.Describe();
    EXPECT_EQ(c.int32_error, ErrorNumberOf([&] { c.v.ToInt32(); })) << c.v.Describe();
  }
}

// Given an empty value, it should convert to 0 and an empty text, as the host's Empty does.
TEST(ValueTest, EmptyConvertsToZero) {
  Value empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_TRUE(empty.IsNumeric());
  EXPECT_EQ(0.0, empty.ToDouble());
  EXPECT_EQ(0, empty.ToInt16());
  EXPECT_EQ(0, empty.ToInt32());
  EXPECT_EQ("", empty.ToText());
  EXPECT_EQ(err::kTypeMismatch, ErrorNumberOf([&] { empty.UBound(); }));
}

// Given Booleans and dates, they should convert as numbers (true is -1).
TEST(ValueTest, BooleansAndDatesAreNumbers) {
  EXPECT_EQ(-1, Value::Boolean(true).ToInt16());
  EXPECT_EQ(0, Value::Boolean(false).ToInt32());
  EXPECT_EQ(46009.5, Value::Date(46009.5).ToDouble());
  EXPECT_EQ(46010, Value::Date(46009.5).ToInt32());  // half to even
  EXPECT_EQ(255, Value::Byte(255).ToInt16());
}

// Given strings, those that hold a number should convert and all others raise error 13.
TEST(ValueTest, StringsThatHoldNumbers) {
  static const struct {
    const char* text;
    double number;  // when error is 0
    int error;
  } cases[] = {
      {"12", 12, 0},
      {" 12 ", 12, 0},
      {"\t7\t", 7, 0},
      {"-2.5", -2.5, 0},
      {"+3", 3, 0},
      {"1e3", 1000, 0},
      {".5", 0.5, 0},
      {"1e-400", 0, 0},
      {"", 0, err::kTypeMismatch},
      {"   ", 0, err::kTypeMismatch},
      {"abc", 0, err::kTypeMismatch},
      {"12abc", 0, err::kTypeMismatch},
      {"1 2", 0, err::kTypeMismatch},
      {"0x10", 0, err::kTypeMismatch},
      {"inf", 0, err::kTypeMismatch},
      {"nan", 0, err::kTypeMismatch},
      {"1e400", 0, err::kOverflow},
  };
  for (const auto& c : cases) {
    double got = 0;
    EXPECT_EQ(c.error, ErrorNumberOf([&] { got = Value::String(c.text).ToDouble(); })) << c.text;
    if (c.error == 0) {
      EXPECT_DOUBLE_EQ(c.number, got) << c.text;
    }
  }
  EXPECT_EQ(-2, Value::String("-2.5").ToInt16());
  EXPECT_EQ(err::kOverflow, ErrorNumberOf([] { Value::String("40000").ToInt16(); }));
}

// Given the kinds without a number, conversions should raise error 13.
TEST(ValueTest, NonNumbersAreTypeMismatch) {
  const Value cases[] = {
      Value::String("x"),
      Value::Int16Array({1, 2}),
      Value::OfKind(Value::Kind::Null),
      Value::OfKind(Value::Kind::Object),
      Value::OfKind(Value::Kind::Error),
  };
  for (const Value& v : cases) {
    EXPECT_FALSE(v.IsNumeric()) << KindName(v.kind());
    EXPECT_EQ(err::kTypeMismatch, ErrorNumberOf([&] { v.ToDouble(); })) << KindName(v.kind());
    EXPECT_EQ(err::kTypeMismatch, ErrorNumberOf([&] { v.ToInt16(); })) << KindName(v.kind());
    EXPECT_EQ(err::kTypeMismatch, ErrorNumberOf([&] { v.ToInt32(); })) << KindName(v.kind());
  }
}

// Given the usual misuses, should raise the host's error numbers.
TEST(ValueTest, RaisesTheHostsErrorNumbers) {
  EXPECT_EQ(err::kOverflow, ErrorNumberOf([] { Value::Int32(40000).ToInt16(); }));
  EXPECT_EQ(err::kTypeMismatch, ErrorNumberOf([] { Value::String("x").ToInt16(); }));
  EXPECT_EQ(err::kTypeMismatch, ErrorNumberOf([] { Value::Int16(3).UBound(); }));
  EXPECT_EQ(err::kSubscript, ErrorNumberOf([] { Value::Int16Array({1, 2}).At(2); }));
  EXPECT_EQ(err::kTypeMismatch, ErrorNumberOf([] { Value::Int16Array({1}).ToText(); }));
}

// Given arrays, indexing outside should raise 9, a non-array or a non-number element 13,
// and the array keep its elements on a failed write.
TEST(ValueTest, ArrayIndexing) {
  Value a = Value::Int16Array({10, 20, 30});
  EXPECT_EQ(2, a.UBound());
  EXPECT_EQ(Value::Int16(20), a.At(1));
  EXPECT_EQ(err::kSubscript, ErrorNumberOf([&] { a.At(-1); }));
  EXPECT_EQ(err::kSubscript, ErrorNumberOf([&] { a.At(3); }));
  EXPECT_EQ(err::kSubscript, ErrorNumberOf([&] { a.SetAt(3, Value::Int16(1)); }));
  EXPECT_EQ(err::kSubscript, ErrorNumberOf([&] { a.SetAt(-1, Value::Int16(1)); }));
  EXPECT_EQ(err::kTypeMismatch, ErrorNumberOf([&] { a.SetAt(0, Value::String("1")); }));
  EXPECT_EQ(err::kTypeMismatch, ErrorNumberOf([&] { a.SetAt(0, Value()); }));
  EXPECT_EQ(Value::Int16Array({10, 20, 30}), a);
  EXPECT_EQ(err::kOverflow, ErrorNumberOf([&] { a.SetAt(0, Value::Int32(70000)); }));
  EXPECT_EQ(Value::Int16(10), a.At(0));

  Value scalar = Value::Int16(1);
  EXPECT_EQ(err::kTypeMismatch, ErrorNumberOf([&] { scalar.At(0); }));
  EXPECT_EQ(err::kTypeMismatch, ErrorNumberOf([&] { scalar.SetAt(0, Value::Int16(1)); }));
  EXPECT_EQ(err::kTypeMismatch, ErrorNumberOf([] { Value::Array({Value::String("1")}); }));
  EXPECT_EQ(err::kTypeMismatch, ErrorNumberOf([] { Value::Array({Value()}); }));
  EXPECT_EQ(-1, Value::Int16Zeros(0).UBound());
  EXPECT_EQ(-1, Value::Int16Zeros(-3).UBound());
  EXPECT_EQ(49, Value::Int16Zeros(50).UBound());
}

// Given the same number in a 16-bit and a 32-bit value, they should differ: an order
// counter keeps its type.
TEST(ValueTest, KindIsPartOfEquality) {
  EXPECT_NE(Value::Int16(3), Value::Int32(3));
  EXPECT_EQ(Value::Int32(3), Value::Int32(3));
  EXPECT_NE(Value::Int16Array({1, 2}), Value::Int32Array({1, 2}));
  EXPECT_EQ(Value::Kind::Int32, Value::Int32Array({1, 2}).At(0).kind());
}

// Given values of each kind, ToText should give the host's text form.
TEST(ValueTest, TextForms) {
  static const struct {
    Value v;
    const char* text;
  } cases[] = {
      {Value::Int16(-3), "-3"},
      {Value::Int32(40000), "40000"},
      {Value::Double(2.5), "2.5"},
      {Value::Double(0.1), "0.1"},
      {Value::Double(-0.0), "0"},
      {Value::Double(1.0 / 3), "0.333333333333333"},
      {Value::Single(0.1f), "0.1"},
      {Value::Single(1.0f / 3), "0.3333333"},
      {Value::Byte(7), "7"},
      {Value::Boolean(true), "True"},
      {Value::Boolean(false), "False"},
      {Value::String(" a "), " a "},
      {Value(), ""},
      {Value::Date(FromCivil({1899, 12, 30, 21, 22, 5})), "21:22:05"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.v.ToText()) << c.text;
  EXPECT_EQ("{1, 2, 3}", Value::Int16Array({1, 2, 3}).Describe());
  EXPECT_EQ("<empty>", Value().Describe());
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

// Given a typed array, should keep each element's kind when it is replaced.
TEST(ValueSetAtTest, KeepsTheArraysNumberKind) {
  Value a = Value::Int16Array({1, 2, 3});
  a.SetAt(0, Value::Double(2.5));
  EXPECT_EQ(Value::Int16(2), a.At(0));
  a.SetAt(1, Value::Int32(-300));
  EXPECT_EQ(Value::Int16(-300), a.At(1));
  try {
    a.SetAt(2, Value::Int32(70000));
    FAIL() << "70000 does not fit a 16-bit element";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(err::kOverflow, e.number());
  }
  EXPECT_EQ(Value::Int16(3), a.At(2));
  Value d = Value::DoubleArray({0.5});
  d.SetAt(0, Value::Int16(7));
  EXPECT_EQ(Value::Double(7), d.At(0));
  Value l = Value::Int32Array({0});
  l.SetAt(0, Value::Int16(-5));
  EXPECT_EQ(Value::Int32(-5), l.At(0));
}

// Given numbers of one kind from a backend, the array should hold them as that kind.
TEST(ValueTest, TypedArraysFromVectorsKeepTheirKind) {
  struct Case {
    Value array;
    Value::Kind element;
    double second;
  } cases[] = {
      {Value::Int16Array(std::vector<int16_t>{7, -32768}), Value::Kind::Int16, -32768},
      {Value::Int32Array(std::vector<int32_t>{7, 70000}), Value::Kind::Int32, 70000},
      {Value::SingleArray(std::vector<float>{7, 2.5f}), Value::Kind::Single, 2.5},
      {Value::DoubleArray(std::vector<double>{7, 0.1}), Value::Kind::Double, 0.1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(c.array.Count(), 2) << i;
    EXPECT_EQ(c.array.At(1).kind(), c.element) << i;
    EXPECT_EQ(c.array.NumberAt(0), 7) << i;
    EXPECT_EQ(c.array.NumberAt(1), c.second) << i;
    EXPECT_EQ(ErrorNumberOf([&] { c.array.NumberAt(2); }), err::kSubscript) << i;
  }
  EXPECT_EQ(Value::Int16(3).Count(), 0);
  EXPECT_EQ(ErrorNumberOf([] { Value::Int16(3).NumberAt(0); }), err::kTypeMismatch);
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

// Given arrays of each number kind, SetAt should convert to that kind, round half to even,
// and on an overflow raise 6 and keep the element.
TEST(ValueSetAtTest, EveryNumberKindConvertsAndOverflows) {
  struct Case {
    Value array;
    Value in_range;
    Value stored;
    Value too_large;
  } cases[] = {
      {Value::Int16Array({1, 1}), Value::Double(-2.5), Value::Int16(-2), Value::Double(32767.5)},
      {Value::Int32Array({1, 1}), Value::Double(3.5), Value::Int32(4), Value::Double(2147483648.0)},
      {Value::SingleArray(std::vector<float>{1, 1}), Value::Double(0.1),
       Value::Single(static_cast<float>(0.1)), Value::Double(1e39)},
      {Value::DoubleArray({1, 1}), Value::Int32(70000), Value::Double(70000), Value()},
      {Value::Array({Value::Byte(1), Value::Byte(1)}), Value::Double(254.5), Value::Byte(254),
       Value::Int16(256)},
      {Value::Array({Value::Int16(1), Value::Int32(1)}), Value::Double(0.5), Value::Int16(0),
       Value::Int32(40000)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Case& c = cases[i];
    c.array.SetAt(0, c.in_range);
    EXPECT_EQ(c.stored, c.array.At(0)) << i;
    if (!c.too_large.IsEmpty()) {
      EXPECT_EQ(err::kOverflow, ErrorNumberOf([&] { c.array.SetAt(0, c.too_large); })) << i;
      EXPECT_EQ(c.stored, c.array.At(0)) << i;
    }
    EXPECT_EQ(err::kSubscript, ErrorNumberOf([&] { c.array.SetAt(2, c.in_range); })) << i;
    EXPECT_EQ(err::kTypeMismatch, ErrorNumberOf([&] { c.array.SetAt(1, Value::Boolean(true)); }))
        << i;
    EXPECT_EQ(c.array.At(1).ToDouble(), 1) << i;
  }
}

// Given the same elements built as general values and as a typed array, they should be one
// array: equal, of the same element kinds and texts; a mix of kinds keeps each element's kind.
TEST(ValueTest, ArraysOfOneKindEqualTheirTypedForm) {
  EXPECT_EQ(Value::Array({Value::Int16(1), Value::Int16(-2)}), Value::Int16Array({1, -2}));
  EXPECT_EQ(Value::Array({Value::Int32(70000)}), Value::Int32Array({70000}));
  EXPECT_EQ(Value::Array({Value::Single(2.5f)}), Value::SingleArray(std::vector<float>{2.5f}));
  EXPECT_EQ(Value::Array({Value::Double(0.1)}), Value::DoubleArray({0.1}));
  EXPECT_EQ(Value::Array({}), Value::Int16Zeros(0));
  EXPECT_EQ(Value::Array({}), Value::DoubleArray(std::vector<double>{}));
  EXPECT_NE(Value::Array({Value::Int16(1), Value::Int32(2)}), Value::Int16Array({1, 2}));
  EXPECT_NE(Value::Array({Value::Int16(1), Value::Int32(2)}), Value::Int32Array({1, 2}));
  EXPECT_NE(Value::Int16Array({1, 2}), Value::Int16Array({1, 2, 0}));
  EXPECT_NE(Value::Int16Array({1, 2}), Value::Int16Array({1, 3}));
  EXPECT_NE(Value::DoubleArray({std::nan("")}), Value::DoubleArray({std::nan("")}));

  Value mixed = Value::Array({Value::Int16(1), Value::Int32(2), Value::Single(0.1f)});
  EXPECT_EQ(Value::Kind::Int16, mixed.At(0).kind());
  EXPECT_EQ(Value::Kind::Int32, mixed.At(1).kind());
  EXPECT_EQ(Value::Kind::Single, mixed.At(2).kind());
  EXPECT_EQ("{1, 2, 0.1}", mixed.Describe());
  EXPECT_EQ("{0.1, 0.333333333333333}", Value::DoubleArray({0.1, 1.0 / 3}).Describe());
  EXPECT_EQ("{0.3333333}", Value::SingleArray(std::vector<float>{1.0f / 3}).Describe());
  EXPECT_EQ(Value::Int32(-5), Value::Array({Value::Int32(-5)}).At(0));
}

// Given an array moved or copied, the copy should be independent and the move keep the
// elements.
TEST(ValueTest, CopiesAreIndependent) {
  Value a = Value::Int16Array({1, 2, 3});
  Value copy = a;
  copy.SetAt(0, Value::Int16(9));
  EXPECT_EQ(Value::Int16Array({1, 2, 3}), a);
  Value moved = std::move(copy);
  EXPECT_EQ(Value::Int16Array({9, 2, 3}), moved);
  EXPECT_EQ(Value::Kind::Array, Value::OfKind(Value::Kind::Array).kind());
  EXPECT_EQ(-1, Value::OfKind(Value::Kind::Array).UBound());
  EXPECT_EQ("", Value::OfKind(Value::Kind::String).ToText());
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

// Given pairs of arrays, CopyLeadingElements should copy only where both hold one number
// kind, no further than either array or the count, and leave the rest untouched.
TEST(ValueTest, CopyLeadingElementsCopiesOnlyWhatCannotFail) {
  struct Case {
    Value to;
    Value from;
    int count;
    int copied;
    Value after;
  } cases[] = {
      {Value::Int16Array({0, 0, 0}), Value::Int16Array({1, 2, 3, 4}), 4, 3,
       Value::Int16Array({1, 2, 3})},
      {Value::Int16Array({0, 0, 0}), Value::Int16Array({1, 2}), 3, 2, Value::Int16Array({1, 2, 0})},
      {Value::Int16Array({0, 0, 0}), Value::Int16Array({1, 2, 3}), 1, 1,
       Value::Int16Array({1, 0, 0})},
      {Value::DoubleArray({0, 0}), Value::DoubleArray({0.5, -1}), 2, 2,
       Value::DoubleArray({0.5, -1})},
      {Value::Int16Array({0, 0}), Value::Int32Array({1, 2}), 2, 0, Value::Int16Array({0, 0})},
      {Value::Array({Value::Int16(0), Value::Int32(0)}), Value::Int16Array({1, 2}), 2, 0,
       Value::Array({Value::Int16(0), Value::Int32(0)})},
      {Value::Int16Array({0}), Value::Int16(5), 1, 0, Value::Int16Array({0})},
      {Value::Int16Array({0}), Value::Int16Array({5}), -1, 0, Value::Int16Array({0})},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Case& c = cases[i];
    EXPECT_EQ(c.copied, c.to.CopyLeadingElements(c.from, c.count)) << i;
    EXPECT_EQ(c.after, c.to) << i;
  }
}

}  // namespace
}  // namespace vk
