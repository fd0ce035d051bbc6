// The pairing of an order counter with its array, as every PLC protocol uses it: a
// scripted PLC stands for the protocol's reads, with a process image that may be older
// than the PLC.

#include "platform/plc/counted_arrays.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/runtime_error.h"

namespace vk::plc {
namespace {

constexpr int kCounter = 0, kArray = 1, kOther = 2;
const char* const kNames[] = {"C", "A", "S"};

/// Record k: its counter in element 0.
Value Record(int k) { return Value::Int16Array({k, 100 + k, 200 + k}); }

/// A PLC of a counter, its array and another scalar, read as a protocol reads them:
/// what is not read fresh comes from `image` while it holds a value (an image may be
/// older than the PLC), a fresh read from `live`. `before` runs before each read, as a
/// PLC program that writes between two requests. `reads` logs each read ("C", "A!" for
/// a fresh one).
struct ScriptedPlc : VariableReads {
  std::vector<Value> live{Value::Int16(1), Record(1), Value::Int16(0)};
  std::vector<Value> image{3};
  std::function<void(ScriptedPlc&)> before;
  std::vector<std::string> reads;
  bool array_fails = false;

  void Write(int k) {
    live[kArray] = Record(k);
    live[kCounter] = Value::Int16(static_cast<int16_t>(k));
  }

  Value ReadValue(int variable, bool fresh, bool* from_image) override {
    if (before) before(*this);
    reads.push_back(std::string(kNames[variable]) + (fresh ? "!" : ""));
    if (from_image != nullptr) *from_image = false;
    const size_t v = static_cast<size_t>(variable);
    if (!fresh && !image[v].IsEmpty()) {
      if (from_image != nullptr) *from_image = true;
      return image[v];
    }
    if (variable == kArray && array_fails) throw RuntimeError(1102, "no answer", "Test");
    return live[v];
  }
};

/// What the control does each tick: read the counter and, when it differs from the
/// last delivered one, read the array, deliver it and store the counter.
struct Control {
  Control(CountedArrays& k, ScriptedPlc& p) : counted(k), plc(p) {}
  CountedArrays& counted;
  ScriptedPlc& plc;
  double last = 0;
  std::vector<int> delivered;  // element 0 of each array delivered
  std::vector<std::string> faults;

  void Tick(bool delivery_fails = false) {
    Value counter = counted.Read(kCounter, plc);
    if (counter.ToDouble() == last) return;
    Value array = counted.Read(kArray, plc);
    if (delivery_fails) return;
    if (!Carries(array, counter)) faults.push_back("counter " + counter.Describe());
    delivered.push_back(static_cast<int>(array.NumberAt(0)));
    last = counter.ToDouble();
  }
};

TEST(CountedArraysTest, EachArrayIsDeliveredWithItsOwnCounter) {
  // Given a PLC that writes records between, around or before the control's two reads,
  // or an image older than the record, every array should come with its own counter,
  // with no more reads than the row says.
  struct Case {
    const char* what;
    std::function<void(ScriptedPlc&, Control&)> script;
    std::vector<int> delivered;
    std::vector<std::string> reads;  // of the last tick
    int64_t rereads;
  } cases[] = {
      {"a new record: the array read after its counter is the one read with it",
       [](ScriptedPlc&, Control& c) { c.Tick(); },
       {1},
       {"C", "A!"},
       0},
      {"an unchanged counter: nothing read but the counter",
       [](ScriptedPlc&, Control& c) {
         c.Tick();
         c.Tick();
       },
       {1},
       {"C"},
       0},
      {"an image older than the record: counter and array read again",
       [](ScriptedPlc& p, Control& c) {
         c.Tick();
         p.Write(3);
         p.image[kCounter] = Value::Int16(2);  // record 2 was superseded
         c.Tick();
       },
       {1, 3},
       {"C", "A!", "C!", "A!"},
       1},
      {"a record written between the counter's read and the array's",
       [](ScriptedPlc& p, Control& c) {
         c.Tick();
         p.Write(2);
         int n = 0;
         p.before = [n](ScriptedPlc& q) mutable {
           if (++n == 2) q.Write(3);
         };
         c.Tick();
       },
       {1, 3},
       {"C", "A!", "C!", "A!"},
       1},
      {"the array ahead of its counter after a failed delivery: the array read with it",
       [](ScriptedPlc& p, Control& c) {
         c.Tick(true);
         p.live[kArray] = Record(2);
         c.Tick();
         p.live[kCounter] = Value::Int16(2);
         c.Tick();
       },
       {1, 2},
       {"C", "A!"},
       0},
  };
  for (const Case& c : cases) {
    CountedArrays counted(3);
    ASSERT_TRUE(counted.Pair(kCounter, kArray, Value::Int16(0)));
    ScriptedPlc plc;
    Control control(counted, plc);
    c.script(plc, control);
    EXPECT_EQ(c.delivered, control.delivered) << c.what;
    EXPECT_EQ(std::vector<std::string>{}, control.faults) << c.what;
    std::vector<std::string> last_tick(
        plc.reads.end() - static_cast<std::ptrdiff_t>(std::min(plc.reads.size(), c.reads.size())),
        plc.reads.end());
    EXPECT_EQ(c.reads, last_tick) << c.what;
    EXPECT_EQ(c.rereads, counted.rereads()) << c.what;
  }
}

TEST(CountedArraysTest, AnArrayThatNeverCarriesItsCounterIsDeliveredAsReadAfterOneMoreLook) {
  // Given an array whose element 0 is data, the first record should cost one more look
  // at both (nothing moved), each later one a fresh counter and the array, as read.
  CountedArrays counted(3);
  counted.Pair(kCounter, kArray, Value::Int16(0));
  ScriptedPlc plc;
  plc.live[kArray] = Value::Int16Array({99, 1});
  Control control(counted, plc);
  control.Tick();
  EXPECT_EQ((std::vector<std::string>{"C", "A!", "C!", "A!"}), plc.reads);
  plc.live = {Value::Int16(2), Value::Int16Array({99, 2}), Value::Int16(0)};
  plc.image[kCounter] = Value::Int16(2);
  plc.reads.clear();
  control.Tick();
  EXPECT_EQ((std::vector<std::string>{"C", "C!", "A!"}), plc.reads);
  EXPECT_EQ((std::vector<int>{99, 99}), control.delivered);
  EXPECT_EQ(1, counted.rereads());
}

TEST(CountedArraysTest, ATurnEndsWithAnyOtherCallUnlessItIsResumed) {
  // Given a counter just read with its array, a read of another variable or a write in
  // between should make the array's read an ordinary read of its own; a call resumed
  // afterwards (the heartbeat) should not. A counter whose array failed stores nothing.
  CountedArrays counted(3);
  counted.Pair(kCounter, kArray, Value::Int16(0));
  ScriptedPlc plc;
  counted.Read(kCounter, plc);
  const CountedArrays::Turn turn = counted.turn();
  counted.Read(kOther, plc);
  counted.Resume(turn);
  plc.reads.clear();
  EXPECT_EQ(Record(1), counted.Read(kArray, plc));
  EXPECT_EQ(std::vector<std::string>{}, plc.reads);

  counted.Read(kCounter, plc);
  counted.Read(kOther, plc);
  plc.reads.clear();
  counted.Read(kArray, plc);
  EXPECT_EQ(std::vector<std::string>{"A"}, plc.reads);

  counted.Read(kCounter, plc);
  counted.Writing(kArray);
  plc.reads.clear();
  counted.Read(kArray, plc);
  EXPECT_EQ(std::vector<std::string>{"A"}, plc.reads);

  CountedArrays fresh(3);
  fresh.Pair(kCounter, kArray, Value::Int16(0));
  plc.array_fails = true;
  EXPECT_THROW(fresh.Read(kCounter, plc), RuntimeError);
  plc.array_fails = false;
  plc.reads.clear();
  EXPECT_EQ(Value::Int16(1), fresh.Read(kCounter, plc));
  EXPECT_EQ((std::vector<std::string>{"C", "A!"}), plc.reads);  // the new counter again
}

TEST(CountedArraysTest, AVariableIsInOnePairAtMost) {
  CountedArrays counted(4);
  EXPECT_TRUE(counted.Pair(0, 1, Value::Int16(0)));
  EXPECT_FALSE(counted.Pair(0, 2, Value::Int16(0)));
  EXPECT_FALSE(counted.Pair(2, 1, Value::Int16(0)));
  EXPECT_FALSE(counted.Pair(1, 3, Value::Int16(0)));
  EXPECT_FALSE(counted.Pair(3, 3, Value::Int16(0)));
  EXPECT_FALSE(counted.Pair(3, 4, Value::Int16(0)));
  EXPECT_TRUE(counted.Pair(3, 2, Value::Int32(0)));
  EXPECT_EQ(2, counted.pairs());
}

TEST(CountedArraysTest, AnArrayCarriesItsCounterAsTheControlComparesThem) {
  struct {
    Value array, counter;
    bool carries;
  } cases[] = {
      {Value::Int16Array({7, 1}), Value::Int16(7), true},
      {Value::Int16Array({8, 1}), Value::Int16(7), false},
      {Value::Int16Array({1, 5}), Value::Int32(65541), true},
      {Value::Int16Array({-1, -1}), Value::Int32(-65537), true},
      {Value::Int16Array({5}), Value::Int32(5), false},  // a 32-bit counter needs two
      {Value::Int16Array({}), Value::Int16(0), false},
      {Value::Int16(7), Value::Int16(7), false},  // no array
      {Value(), Value::Int16(0), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.carries, Carries(c.array, c.counter))
        << c.array.Describe() << " " << c.counter.Describe();
  }
}

}  // namespace
}  // namespace vk::plc
