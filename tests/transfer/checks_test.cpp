/*
 * Runs two table-driven tests over the checks that guard a transfer, one on an array's size and
 * one on whether a counter matches the array carrying it. Each row names its input, the result and
 * the report it should cause; the loops empty the shared report list, call the check once and
 * compare both. The result alone is not enough, because a check that cannot be carried out also
 * returns true and only its report tells it from a real pass.
 */
#include <string>
#include <vector>

#include "test.h"
#include "transfer/transfers.h"

namespace vk::test {
namespace {

class ChecksTest : public CoreTest {
 protected:
  // Cuts the heading off each report by length alone, measured on a report text made with an empty
  // context. The heading must therefore be equally long in every report; a text shorter than it
  // makes substr throw.
  std::vector<std::string> ReportContexts() const {
    const std::string heading = ReportText(ReportState{}, "");
    std::vector<std::string> out;
    for (const Report& rep : reports) out.push_back(rep.text.substr(heading.size()));
    return out;
  }
};

struct SizeCase {
  const char* what;
  Value value;
  int16_t dimension;
  bool expected;
  int reported;  // reports made, error 13 each
};

// Dimension is a highest index, not a count: 50 elements end at index 49 and pass 49, while 49
// elements end at 48 and fail. With no elements even dimension 0 fails.
TEST_F(ChecksTest, CheckVarComparesTheHighestIndexWithTheDimension) {
  // Given values of every shape, should pass arrays reaching the dimension, fail empty
  // and short ones, and pass a non-array with one report under its own context.
  const SizeCase cases[] = {
      {"empty", Value(), 49, false, 0},
      {"one short", Value::Int16Zeros(49), 49, false, 0},
      {"exact", Value::Int16Zeros(50), 49, true, 0},
      {"longer", Value::Int16Zeros(60), 49, true, 0},
      {"no elements", Value::Int16Zeros(0), 0, false, 0},
      {"single element, dimension 0", Value::Int16Zeros(1), 0, true, 0},
      {"scalar", Value::Int16(5), 49, true, 1},
      {"string", Value::String("x"), 9, true, 1},
  };
  for (const SizeCase& c : cases) {
    reports.clear();
    EXPECT_EQ(CheckVar(c.value, c.dimension, "Ctx.DatenOrvitoPLC"), c.expected) << c.what;
    // Must stop the test on a wrong count, since reports[0] is read next.
    ASSERT_EQ(reports.size(), static_cast<size_t>(c.reported)) << c.what;
    if (c.reported) {
      EXPECT_EQ(reports[0].number, 13) << c.what;
      EXPECT_EQ(ReportContexts()[0], "Ctx.DatenOrvitoPLC.CheckVar") << c.what;
    }
  }
}

struct CounterCase {
  const char* what;
  Value counter;
  Value array;
  // Also true in the rows that expect a report.
  bool expected;
  double reported_number;  // 0: no report
};

// The low word is added with its sign: -65537 is -1 x 65536 + -1, and -65535 is -1 x 65536 + 1.
// The sum needs more than 32 bits, as -32768 x 65536 - 32768 = -2147516416 lies below the 32-bit
// minimum. Error 9 stands for an element the array lacks, 13 for a value of the wrong shape or
// kind.
TEST_F(ChecksTest, AuftragszaehlerGleichReadsTheCounterTheCounterKindCalls) {
  // Given counters of each kind and arrays carrying counters, should compare a 16-bit
  // counter with element 0 alone and any other with element 0 x 65536 + element 1,
  // reporting a comparison that cannot be made and counting it as held.
  const CounterCase cases[] = {
      {"16-bit equal to element 0", Value::Int16(5), Value::Int16Array({5, 9}), true, 0},
      {"16-bit ignores element 1", Value::Int16(5), Value::Int16Array({0, 5}), false, 0},
      {"16-bit negative", Value::Int16(-3), Value::Int16Array({-3}), true, 0},
      {"32-bit 65538 is {1, 2}", Value::Int32(65538), Value::Int16Array({1, 2}), true, 0},
      {"32-bit small in element 1", Value::Int32(2), Value::Int16Array({0, 2, 9}), true, 0},
      {"32-bit not in element 0", Value::Int32(2), Value::Int16Array({2, 0}), false, 0},
      {"32-bit negative low word", Value::Int32(-1), Value::Int16Array({0, -1}), true, 0},
      {"32-bit negative high word", Value::Int32(-65535), Value::Int16Array({-1, 1}), true, 0},
      {"32-bit both negative", Value::Int32(-65537), Value::Int16Array({-1, -1}), true, 0},
      {"32-bit largest", Value::Int32(2147483647), Value::Int32Array({32767, 65535}), true, 0},
      {"sum beyond 32 bits", Value::Double(-2147516416.0), Value::Int16Array({-32768, -32768}),
       true, 0},
      {"high word beyond 16 bits", Value::Double(40000.0 * 65536 + 3),
       Value::Int32Array({40000, 3}), true, 0},
      {"floating counter", Value::Double(65538.0), Value::Int16Array({1, 2}), true, 0},
      {"floating fraction", Value::Single(1.5f), Value::DoubleArray({0, 1.5}), true, 0},
      {"floating unequal", Value::Double(65539.0), Value::Int16Array({1, 2}), false, 0},
      {"empty counter like 0", Value(), Value::Int16Array({0, 0}), true, 0},
      {"empty counter against 1", Value(), Value::Int16Array({0, 1}), false, 0},
      {"16-bit, empty array", Value::Int16(0), Value(), true, 13},
      {"16-bit, no elements", Value::Int16(0), Value::Int16Zeros(0), true, 9},
      {"32-bit, element 1 missing", Value::Int32(0), Value::Int16Array({0}), true, 9},
      {"empty counter, element 1 missing", Value(), Value::Int16Array({0}), true, 9},
      {"32-bit, scalar array", Value::Int32(3), Value::Int16(3), true, 13},
      {"array counter", Value::Int16Array({1, 2}), Value::Int16Array({1, 2}), true, 13},
      {"text counter", Value::String("none"), Value::Int16Array({0, 0}), true, 13},
  };
  for (const CounterCase& c : cases) {
    // Reports pile up across calls, so a leftover from the previous row would break this row's
    // count.
    reports.clear();
    EXPECT_EQ(AuftragszählerGleich(c.counter, c.array, "Ctx.DatenOrvitoPLC"), c.expected) << c.what;
    if (c.reported_number == 0) {
      EXPECT_TRUE(reports.empty()) << c.what;
    } else {
      ASSERT_EQ(reports.size(), 1u) << c.what;
      EXPECT_EQ(reports[0].number, c.reported_number) << c.what;
      EXPECT_EQ(ReportContexts()[0], "Ctx.DatenOrvitoPLC.AuftragszählerGleich") << c.what;
    }
  }
}

}  // namespace
}  // namespace vk::test
