/*
 * Plays both partners of the control on a SimWorld: the inspection stations and the PLC program.
 * AddStation resolves a station's variables and watches the ones that call for an answer; a write
 * to one of them puts the station's index on a due list. Advance works off those lists and
 * publishes new arrays when a period has elapsed, while Step runs a whole round for each station
 * without looking at lists or periods. `stations_` and `resolved_` run in parallel, so one index
 * serves both, and the two side switches decide which half of the work is done.
 */
#include "platform/sim/sim_process.h"

#include <algorithm>
#include <vector>

namespace vk::sim {

// 32767 is tested before adding, as the sum would not fit 16 bits: 32767 goes to -32768, and -1
// goes to 1 because 0 is skipped.
int16_t NextCounter(int16_t counter) {
  int16_t next = counter == INT16_MAX ? INT16_MIN : static_cast<int16_t>(counter + 1);
  return next == 0 ? 1 : next;
}

namespace {

/// A record of `length` 16-bit elements: the counter in element 0, then a pattern
/// that moves with the counter (`salt` keeps the two sides apart).
Value Record(int length, int16_t counter, int salt) {
  // At least one element, so that the counter has its place even for a length of 0 or less.
  std::vector<int16_t> elements(static_cast<size_t>(std::max(length, 1)));
  elements[0] = counter;
  const int base = counter * 7 + salt;
  for (int i = 1; i < length; ++i) {
    // Counter 1 with salt 1 gives base 8, so the elements are 1, 21, 34 and so on. The remainder
    // keeps the sign of a negative counter and stays within -999 to 999, so the cast loses
    // nothing.
    elements[static_cast<size_t>(i)] = static_cast<int16_t>((base + i * 13) % 1000);
  }
  return Value::Int16Array(std::move(elements));
}

/// Element 0 of an array, when it is a number that fits 16 bits.
bool FirstElement(const Value& v, int16_t& out) {
  if (v.Count() == 0) return false;
  try {
    // A failed conversion leaves `out` as it was and returns false; both callers then skip that
    // channel.
    out = Value::Double(v.NumberAt(0)).ToInt16();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// The watch callbacks capture `this`, so they must be gone from the world before the process is.
SimProcess::~SimProcess() {
  for (const Resolved& r : resolved_) {
    for (SimWorld::Variable* v : Watched(r)) world_.Unwatch(*v, this);
  }
}

std::vector<SimWorld::Variable*> SimProcess::Watched(const Resolved& r) const {
  return {r.data_zs, r.data_zsauf, r.hand_zs, r.hand_zsauf, r.data_from_plc, r.hand_from_plc};
}

void SimProcess::Due(std::vector<size_t>& list, bool& due, size_t station) {
  // The flag keeps a station on a list at most once, however many writes arrive before the next
  // look.
  if (own_write_ || due) return;
  due = true;
  list.push_back(station);
}

void SimProcess::AddStation(const std::string& designation, int16_t number, int data_length,
                            int hand_length) {
  Station s;
  s.names = StationNames::For(designation, number);
  s.data_length = data_length;
  s.hand_length = hand_length;
  const StationNames& v = s.names;
  Resolved r{};
  r.data_to_plc = &world_.ServerVariable(v.data_to_plc);
  r.hand_to_plc = &world_.ServerVariable(v.hand_to_plc);
  r.data_from_plc = &world_.ServerVariable(v.data_from_plc);
  r.hand_from_plc = &world_.ServerVariable(v.hand_from_plc);
  r.data_zs = &world_.PlcVariable(v.data_zs);
  r.data_zsauf = &world_.PlcVariable(v.data_zsauf);
  r.data_vs = &world_.PlcVariable(v.data_vs);
  r.data_vsauf = &world_.PlcVariable(v.data_vsauf);
  r.hand_zs = &world_.PlcVariable(v.hand_zs);
  r.hand_zsauf = &world_.PlcVariable(v.hand_zsauf);
  r.hand_vs = &world_.PlcVariable(v.hand_vs);
  r.hand_vsauf = &world_.PlcVariable(v.hand_vsauf);
  world_.SetPlcValue(v.status, Value::Int16(0));
  const size_t index = stations_.size();
  stations_.push_back(std::move(s));
  resolved_.push_back(r);
  for (SimWorld::Variable* ack : {r.data_zs, r.data_zsauf, r.hand_zs, r.hand_zsauf}) {
    // Captures the index, not a reference into `resolved_`, because a later AddStation may move
    // the vector's elements.
    world_.Watch(*ack, this,
                 [this, index] { Due(acknowledge_due_, resolved_[index].acknowledge_due, index); });
  }
  for (SimWorld::Variable* in : {r.data_from_plc, r.hand_from_plc}) {
    world_.Watch(*in, this,
                 [this, index] { Due(take_in_due_, resolved_[index].take_in_due, index); });
  }
  // Written as anyone writes them: the first Advance looks at every new station.
  world_.Set(*r.data_to_plc, Value::Int16Zeros(data_length));
  world_.Set(*r.hand_to_plc, Value::Int16Zeros(hand_length));
  world_.Set(*r.data_from_plc, Value::Int16Zeros(data_length));
  world_.Set(*r.hand_from_plc, Value::Int16Zeros(hand_length));
  world_.Set(*r.data_zs, Value::Int16Zeros(data_length));
  world_.Set(*r.hand_zs, Value::Int16Zeros(hand_length));
  world_.Set(*r.data_vs, Value::Int16Zeros(data_length));
  world_.Set(*r.hand_vs, Value::Int16Zeros(hand_length));
  for (SimWorld::Variable* counter : {r.data_zsauf, r.hand_zsauf, r.data_vsauf, r.hand_vsauf}) {
    world_.Set(*counter, Value::Int16(0));
  }
}

void SimProcess::Acknowledge(size_t station) {
  Station& s = stations_[station];
  const Resolved& r = resolved_[station];
  struct Channel {
    SimWorld::Variable* data;
    SimWorld::Variable* counter;
    int& acknowledged;
  };
  for (Channel c : {Channel{r.data_zs, r.data_zsauf, s.acknowledged_data},
                    Channel{r.hand_zs, r.hand_zsauf, s.acknowledged_hand}}) {
    int16_t held = 0;
    if (!FirstElement(SimWorld::Get(*c.data), held)) continue;
    // A counter that already matches is left alone, so looking twice counts nothing twice. The
    // fresh zero arrays with their zero counters pass here as acknowledged.
    if (SimWorld::Get(*c.counter) == Value::Int16(held)) continue;
    // The counter is itself a watched variable; without this flag the answer would mark the
    // station due again.
    own_write_ = true;
    world_.Set(*c.counter, Value::Int16(held));
    own_write_ = false;
    ++c.acknowledged;
  }
}

void SimProcess::TakeIn(size_t station) {
  Station& s = stations_[station];
  const Resolved& r = resolved_[station];
  struct Channel {
    SimWorld::Variable* array;
    int16_t& seen;
    int& received;
  };
  // The station tells a new array by its counter in element 0.
  for (Channel c : {Channel{r.data_from_plc, s.seen_data, s.received_data},
                    Channel{r.hand_from_plc, s.seen_hand, s.received_hand}}) {
    int16_t counter = 0;
    // `seen` starts at 0, so the initial zero array does not count as received. Any other
    // difference counts, a lower number too, since the counter wraps.
    if (!FirstElement(SimWorld::Get(*c.array), counter) || counter == c.seen) continue;
    c.seen = counter;
    ++c.received;
  }
}

void SimProcess::PublishFromStation(size_t station) {
  Station& s = stations_[station];
  const Resolved& r = resolved_[station];
  s.data_counter = NextCounter(s.data_counter);
  s.hand_counter = NextCounter(s.hand_counter);
  // The counter in element 0 travels with the array in a single write, so this direction needs no
  // separate counter variable.
  world_.Set(*r.data_to_plc, Record(s.data_length, s.data_counter, 1));
  world_.Set(*r.hand_to_plc, Record(s.hand_length, s.hand_counter, 2));
}

void SimProcess::SendFromPlc(size_t station) {
  Station& s = stations_[station];
  const Resolved& r = resolved_[station];
  s.plc_data_counter = NextCounter(s.plc_data_counter);
  s.plc_hand_counter = NextCounter(s.plc_hand_counter);
  // Each array is set before its counter, so whoever reacts to the new counter finds the matching
  // array in place.
  world_.Set(*r.data_vs, Record(s.data_length, s.plc_data_counter, 3));
  world_.Set(*r.data_vsauf, Value::Int16(s.plc_data_counter));
  world_.Set(*r.hand_vs, Record(s.hand_length, s.plc_hand_counter, 4));
  world_.Set(*r.hand_vsauf, Value::Int16(s.plc_hand_counter));
}

void SimProcess::Advance(double seconds) {
  since_station_ += seconds;
  since_plc_ += seconds;
  // Only what was written since the last look can need an answer; the lists keep
  // filling while a side is off and are answered once it runs again.
  if (plc_program_runs) {
    // Swapping first means that a station marked due during the loop goes to the other list, not
    // into the one being iterated. It is then answered on a later Advance.
    answering_.swap(acknowledge_due_);
    for (size_t i : answering_) {
      resolved_[i].acknowledge_due = false;
      Acknowledge(i);
    }
    answering_.clear();
  }
  bool station_due = stations_run && since_station_ >= station_period;
  bool plc_due = plc_program_runs && since_plc_ >= plc_period;
  // The time beyond the period is dropped, so one call publishes at most once: with a period of 3,
  // Advance(10) publishes one pair and the next is due 3 seconds later. Time also adds up while a
  // side is off, so it may publish on its first Advance after being switched on.
  if (station_due) since_station_ = 0;
  if (plc_due) since_plc_ = 0;
  if (station_due || plc_due) {
    for (size_t i = 0; i < stations_.size(); ++i) {
      if (station_due) PublishFromStation(i);
      if (plc_due) SendFromPlc(i);
    }
  }
  if (stations_run) {
    answering_.swap(take_in_due_);
    for (size_t i : answering_) {
      resolved_[i].take_in_due = false;
      TakeIn(i);
    }
    answering_.clear();
  }
}

// Leaves the due lists and elapsed times as they are; a later Advance may look at the same station
// again and finds nothing new to count.
void SimProcess::Step() {
  for (size_t i = 0; i < stations_.size(); ++i) {
    if (plc_program_runs) Acknowledge(i);
    if (stations_run) PublishFromStation(i);
    if (plc_program_runs) SendFromPlc(i);
    if (stations_run) TakeIn(i);
  }
}

}  // namespace vk::sim
