// The counting a host puts in front of its PLC backend, on calls by name and by handle.

#include "runtime/call_counting.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test.h"

namespace vk::runtime {
namespace {

/// Keeps what it is told, as "ok"/the failure's number and "written NAME".
struct Told : CallObserver, WriteObserver {
  std::vector<std::string> lines;
  void PlcCall(const RuntimeError* failure) override {
    lines.push_back(failure == nullptr ? "ok" : std::to_string(failure->number()));
  }
  void ServerCall(const RuntimeError*) override { lines.push_back("server"); }
  void PlcWritten(const std::string& name) override { lines.push_back("written " + name); }
  void ServerWritten(const std::string&) override {}
};

TEST(CountingPlcTest, CallsByHandleReachTheBackendByItsOwnHandleAndAreCountedAsByName) {
  // Given the backend's handle for a name, the wrapper should hand it on (the fake fails
  // the test on a handle that is not the name's), tell each outcome, and tell a write
  // that took effect, with its name, as the calls by name do.
  test::FakePlc* inner = nullptr;
  Told told;
  auto factory = CountingPlcFactory(
      [&inner]() -> std::unique_ptr<PlcVariables> {
        auto plc = std::make_unique<test::FakePlc>();
        inner = plc.get();
        return plc;
      },
      told, &told);
  std::unique_ptr<PlcVariables> plc = factory();
  inner->vars["A"] = Value::Int16(1);
  const PlcHandle a = plc->Resolve("A");
  EXPECT_EQ(std::vector<std::string>{"A"}, inner->resolved);
  EXPECT_EQ(Value::Int16(1), plc->Read(a, "A"));
  plc->Write(a, "A", Value::Int16(2));
  inner->fail_write.insert("A");
  EXPECT_THROW(plc->Write(a, "A", Value::Int16(3)), RuntimeError);
  plc->WriteVariable("B", Value::Int16(4));
  EXPECT_EQ((std::vector<std::string>{"ok", "ok", "written A", "1001", "ok", "written B"}),
            told.lines);
  EXPECT_EQ(Value::Int16(2), inner->vars["A"]);
}

}  // namespace
}  // namespace vk::runtime
