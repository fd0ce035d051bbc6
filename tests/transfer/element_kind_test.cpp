#include <string>
#include <vector>

#include "transfer/transfer_fixture.h"

namespace vk::test {
namespace {

using ElementKindTest = TransferTest;

// Given a 16-bit PLC buffer and a station array with a value too large for it, should
// report that element, keep the buffer 16-bit with its old element, and still write.
TEST_F(ElementKindTest, ValueTooLargeForThePlcBufferIsReportedAndLeftOut) {
  DataPointEntry& d = table(1);
  d.ToPlcBuffer = Ramp(50, 100);
  std::vector<Value> station(50, Value::Int32(5));
  station[3] = Value::Int32(70000);
  server.vars[kDataToPlc] = Value::Array(station);
  Plc().vars[kDataZsAuf] = Value::Int16(0);
  DatenOrvitoPLC(kDataToPlc, access.get(), r, table, &language, kCaller);
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(6, reports[0].number);
  ASSERT_EQ(1u, Plc().writes.size());
  const Value& written = Plc().writes[0].second;
  EXPECT_EQ(Value::Int16(5), written.At(0));
  EXPECT_EQ(Value::Int16(103), written.At(3));
  for (int i = 0; i < written.Count(); ++i)
    EXPECT_EQ(Value::Kind::Int16, written.At(i).kind()) << i;
  EXPECT_EQ(1, r.State);
}

}  // namespace
}  // namespace vk::test
