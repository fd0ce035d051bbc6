// A PLC variable's name with its handle on the thread's PLC object.

#include "platform/plc_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test.h"

namespace vk {
namespace {

class PlcNameTest : public test::CoreTest {};

TEST_F(PlcNameTest, ANameIsResolvedOncePerPlcObjectAndAgainWhenItChanges) {
  // Given a name read and written many times, it should be resolved once and every call
  // made by its handle; a new name, or a new PLC object of the thread, should be
  // resolved anew, and a copy should go on by the handle it has.
  PlcName status("S_bsi_zustand1");
  Plc().vars["S_bsi_zustand1"] = Value::Int16(3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Value::Int16(3), status.Read());
  status.Write(Value::Int16(4));
  PlcName copy = status;
  EXPECT_EQ(Value::Int16(4), copy.Read());
  EXPECT_EQ(std::vector<std::string>{"S_bsi_zustand1"}, Plc().resolved);

  status = "S_bsi_zustand2";
  status.Write(Value::Int16(5));
  EXPECT_EQ((std::vector<std::string>{"S_bsi_zustand1", "S_bsi_zustand2"}), Plc().resolved);

  ReleasePlcForThisThread();
  Plc().vars["S_bsi_zustand2"] = Value::Int16(6);
  EXPECT_EQ(Value::Int16(6), status.Read());
  EXPECT_EQ(std::vector<std::string>{"S_bsi_zustand2"}, Plc().resolved);
  EXPECT_EQ(std::vector<std::string>{"S_bsi_zustand2"}, Plc().reads);
}

TEST_F(PlcNameTest, ItReadsAsTheNameItHolds) {
  PlcName name = std::string("Ch1.A");
  const std::string& text = name;
  EXPECT_EQ("Ch1.A", text);
  EXPECT_EQ("Ch1.A", name);
  EXPECT_TRUE(name == std::string("Ch1.A"));
  EXPECT_FALSE(name == PlcName("Ch1.B"));
  EXPECT_TRUE(PlcName().empty());
}

}  // namespace
}  // namespace vk
