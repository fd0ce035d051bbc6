#include "platform/sim/sim_process.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>
#include "platform/sim/recording_queue.h"

namespace vk::sim {
namespace {

class SimProcessTest : public ::testing::Test {
 protected:
  SimProcessTest() { process.AddStation("M1", 3); }
  const StationNames& names() { return process.stations()[0].names; }
  const SimProcess::Station& station() { return process.stations()[0]; }

  RecordingQueue queue;
  SimWorld world{queue};
  SimProcess process{world};
};

TEST_F(SimProcessTest, EveryVariableExistsWithItsSizeFromTheStart) {
  // Given a new station, every variable should exist: arrays of 16-bit zeros of 50
  // (Data) and 10 (Hand) elements, counters and status 16-bit 0.
  const StationNames& v = names();
  struct Array {
    std::string name;
    bool server;
    int length;
  } arrays[] = {{v.data_to_plc, true, 50},   {v.data_from_plc, true, 50}, {v.hand_to_plc, true, 10},
                {v.hand_from_plc, true, 10}, {v.data_zs, false, 50},      {v.data_vs, false, 50},
                {v.hand_zs, false, 10},      {v.hand_vs, false, 10}};
  for (const Array& a : arrays) {
    Value value = a.server ? world.ServerValue(a.name) : world.PlcValue(a.name);
    EXPECT_EQ(Value::Int16Zeros(a.length), value) << a.name;
  }
  for (const std::string& n : {v.data_zsauf, v.data_vsauf, v.hand_zsauf, v.hand_vsauf, v.status}) {
    EXPECT_EQ(Value::Int16(0), world.PlcValue(n)) << n;
  }
}

TEST_F(SimProcessTest, StationPublishesRisingCountersAndNotifies) {
  // Given a subscriber, each round should publish arrays whose element 0 rises by one
  // and notify the subscriber through the queue: once for the rounds made before the
  // queue ran (the handler reads the latest array), again for a round after it.
  auto access = world.CreateDataAccess();
  access->Connect();
  access->Subscribe(names().data_to_plc);
  std::vector<std::string> notified;
  access->SetNotifyHandler([&](const std::string& n) { notified.push_back(n); });
  process.Step();
  process.Step();
  Value data = access->ReadWithTimeout(names().data_to_plc, 3);
  Value hand = access->ReadWithTimeout(names().hand_to_plc, 3);
  EXPECT_EQ(49, data.UBound());
  EXPECT_EQ(9, hand.UBound());
  EXPECT_EQ(Value::Int16(2), data.At(0));
  EXPECT_EQ(Value::Int16(2), hand.At(0));
  EXPECT_EQ(Value::Kind::Int16, data.At(17).kind());
  EXPECT_TRUE(notified.empty());
  queue.RunAll();
  EXPECT_EQ(std::vector<std::string>(1, names().data_to_plc), notified);
  process.Step();
  queue.RunAll();
  EXPECT_EQ(std::vector<std::string>(2, names().data_to_plc), notified);
}

TEST_F(SimProcessTest, PlcProgramAcknowledgesEachArrayWritten) {
  // Given the control writes an array to ..zs, the PLC program should set ..zsauf to
  // its element 0, at once on the next Advance, for both channels.
  auto plc = world.PlcFactory()();
  Value data = Value::Int16Zeros(50);
  data.SetAt(0, Value::Int16(5));
  plc->WriteVariable(names().data_zs, data);
  Value hand = Value::Int16Zeros(10);
  hand.SetAt(0, Value::Int16(-7));
  plc->WriteVariable(names().hand_zs, hand);
  process.Advance(0);
  EXPECT_EQ(Value::Int16(5), plc->ReadVariable(names().data_zsauf));
  EXPECT_EQ(Value::Int16(-7), plc->ReadVariable(names().hand_zsauf));
  EXPECT_EQ(1, station().acknowledged_data);
  process.Advance(0);
  EXPECT_EQ(1, station().acknowledged_data);
}

TEST_F(SimProcessTest, PlcProgramSendsArraysWithARisingCounter) {
  // Given each round, the PLC's outgoing arrays should carry the new ..vsauf counter
  // in element 0.
  auto plc = world.PlcFactory()();
  for (int16_t expected = 1; expected <= 3; ++expected) {
    process.Step();
    EXPECT_EQ(Value::Int16(expected), plc->ReadVariable(names().data_vsauf));
    EXPECT_EQ(Value::Int16(expected), plc->ReadVariable(names().hand_vsauf));
    EXPECT_EQ(Value::Int16(expected), plc->ReadVariable(names().data_vs).At(0));
    EXPECT_EQ(9, plc->ReadVariable(names().hand_vs).UBound());
  }
}

TEST_F(SimProcessTest, StationTakesInWhatArrivesFromThePlc) {
  // Given the control delivers an array with a new counter, the station should count
  // it once; the same counter again is not new.
  auto access = world.CreateDataAccess();
  access->Connect();
  Value data = Value::Int16Zeros(50);
  data.SetAt(0, Value::Int16(7));
  access->SetValueWithTimeout(names().data_from_plc, 3, data);
  process.Advance(0);
  process.Advance(0);
  EXPECT_EQ(1, station().received_data);
  EXPECT_EQ(7, station().seen_data);
  EXPECT_EQ(0, station().received_hand);
}

TEST_F(SimProcessTest, EachSideAnswersWhatWasWrittenWhileItWasOff) {
  // Given writes while a side of the process is off, each should be answered once that
  // side runs again; a counter overwritten from outside is set back; nothing is answered
  // twice.
  auto plc = world.PlcFactory()();
  auto access = world.CreateDataAccess();
  access->Connect();
  process.plc_program_runs = false;
  process.stations_run = false;
  Value data = Value::Int16Zeros(50);
  data.SetAt(0, Value::Int16(5));
  plc->WriteVariable(names().data_zs, data);
  Value back = Value::Int16Zeros(10);
  back.SetAt(0, Value::Int16(9));
  access->SetValueWithTimeout(names().hand_from_plc, 3, back);
  process.Advance(10);
  EXPECT_EQ(Value::Int16(0), world.PlcValue(names().data_zsauf));
  EXPECT_EQ(0, station().received_hand);
  EXPECT_EQ(0, station().data_counter);
  process.plc_program_runs = true;
  process.stations_run = true;
  process.Advance(0);
  EXPECT_EQ(Value::Int16(5), world.PlcValue(names().data_zsauf));
  EXPECT_EQ(1, station().acknowledged_data);
  EXPECT_EQ(1, station().received_hand);
  EXPECT_EQ(9, station().seen_hand);
  world.SetPlcValue(names().data_zsauf, Value::Int32(5));  // same number, other kind
  process.Advance(0);
  EXPECT_EQ(Value::Int16(5), world.PlcValue(names().data_zsauf));
  EXPECT_EQ(2, station().acknowledged_data);
  process.Advance(0);
  EXPECT_EQ(2, station().acknowledged_data);
  EXPECT_EQ(1, station().received_hand);
}

TEST(SimProcessManyTest, EveryStationIsAnsweredWhateverTheOrderOfWrites) {
  // Given many stations and writes to some of them in any order, each written station
  // should be acknowledged and take in, the others not.
  RecordingQueue queue;
  SimWorld world{queue};
  SimProcess process{world};
  for (int16_t n = 1; n <= 20; ++n) process.AddStation("M1", n);
  auto plc = world.PlcFactory()();
  auto access = world.CreateDataAccess();
  access->Connect();
  for (int i : {17, 3, 9, 3}) {
    const StationNames& v = process.stations()[static_cast<size_t>(i)].names;
    Value data = Value::Int16Zeros(50);
    data.SetAt(0, Value::Int16(static_cast<int16_t>(100 + i)));
    plc->WriteVariable(v.data_zs, data);
    access->SetValueWithTimeout(v.data_from_plc, 3, data);
  }
  process.Advance(0);
  for (size_t i = 0; i < process.stations().size(); ++i) {
    const SimProcess::Station& s = process.stations()[i];
    const bool written = i == 17 || i == 3 || i == 9;
    EXPECT_EQ(written ? 1 : 0, s.acknowledged_data) << i;
    EXPECT_EQ(written ? 1 : 0, s.received_data) << i;
    EXPECT_EQ(written ? Value::Int16(static_cast<int16_t>(100 + i)) : Value::Int16(0),
              world.PlcValue(s.names.data_zsauf))
        << i;
  }
}

TEST_F(SimProcessTest, AdvanceFollowsThePeriods) {
  // Given periods of 3 s (station) and 4 s (PLC), publications should follow time.
  process.Advance(1.5);
  EXPECT_EQ(0, station().data_counter);
  process.Advance(1.5);
  EXPECT_EQ(1, station().data_counter);
  EXPECT_EQ(0, station().plc_data_counter);
  process.Advance(1.0);
  EXPECT_EQ(1, station().plc_data_counter);
  for (int i = 0; i < 30; ++i) process.Advance(0.1);
  EXPECT_EQ(2, station().data_counter);
}

TEST(NextCounterTest, RisesWrapsAndSkipsZero) {
  // Given the 16-bit limits, should wrap to the lowest value and never give 0.
  struct {
    int16_t from, to;
  } cases[] = {{0, 1}, {1, 2}, {INT16_MAX, INT16_MIN}, {-1, 1}};
  for (const auto& c : cases) EXPECT_EQ(c.to, NextCounter(c.from)) << c.from;
}

}  // namespace
}  // namespace vk::sim
