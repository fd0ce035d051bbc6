#include "platform/sim/sim_process.h"

#include <vector>

namespace vk::sim {

StationVariables StationVariables::For(const std::string& designation, int16_t number) {
  const std::string n = std::to_string(number);
  const std::string plc = "Ch1." + designation + "_T_bstampin<.m" + designation;
  StationVariables v;
  v.station = designation + "_StampInspection_" + n;
  v.data_to_plc = v.station + "\\Data_ToPlc";
  v.hand_to_plc = v.station + "\\Handshake_ToPlc";
  v.data_from_plc = v.station + "\\Data_FromPlc";
  v.hand_from_plc = v.station + "\\Handshake_FromPlc";
  v.data_zs = plc + "_bsi_datazs" + n + ">";
  v.data_zsauf = plc + "_bsi_datazsauf" + n + ">";
  v.data_vs = plc + "_bsi_datavs" + n + ">";
  v.data_vsauf = plc + "_bsi_datavsauf" + n + ">";
  v.hand_zs = plc + "_bsi_handzs" + n + ">";
  v.hand_zsauf = plc + "_bsi_handzsauf" + n + ">";
  v.hand_vs = plc + "_bsi_handvs" + n + ">";
  v.hand_vsauf = plc + "_bsi_handvsauf" + n + ">";
  v.status = plc + "_bsi_zustand" + n + ">";
  return v;
}

int16_t NextCounter(int16_t counter) {
  int16_t next = counter == INT16_MAX ? INT16_MIN : static_cast<int16_t>(counter + 1);
  return next == 0 ? 1 : next;
}

namespace {

/// A record of `length` 16-bit elements: the counter in element 0, then a pattern
/// that moves with the counter (`salt` keeps the two sides apart).
Value Record(int length, int16_t counter, int salt) {
  std::vector<Value> elements;
  elements.reserve(static_cast<size_t>(length));
  elements.push_back(Value::Int16(counter));
  for (int i = 1; i < length; ++i) {
    elements.push_back(Value::Int16(static_cast<int16_t>((counter * 7 + i * 13 + salt) % 1000)));
  }
  return Value::Array(std::move(elements));
}

/// Element 0 of an array, when it is a number that fits 16 bits.
bool FirstElement(const Value& v, int16_t& out) {
  if (v.Count() == 0) return false;
  try {
    out = v.At(0).ToInt16();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void SimProcess::AddStation(const std::string& designation, int16_t number) {
  Station s;
  s.names = StationVariables::For(designation, number);
  const StationVariables& v = s.names;
  world_.SetServerValue(v.data_to_plc, Value::Int16Zeros(kDataLength));
  world_.SetServerValue(v.hand_to_plc, Value::Int16Zeros(kHandLength));
  world_.SetServerValue(v.data_from_plc, Value::Int16Zeros(kDataLength));
  world_.SetServerValue(v.hand_from_plc, Value::Int16Zeros(kHandLength));
  world_.SetPlcValue(v.data_zs, Value::Int16Zeros(kDataLength));
  world_.SetPlcValue(v.hand_zs, Value::Int16Zeros(kHandLength));
  world_.SetPlcValue(v.data_vs, Value::Int16Zeros(kDataLength));
  world_.SetPlcValue(v.hand_vs, Value::Int16Zeros(kHandLength));
  for (const std::string* counter :
       {&v.data_zsauf, &v.hand_zsauf, &v.data_vsauf, &v.hand_vsauf, &v.status}) {
    world_.SetPlcValue(*counter, Value::Int16(0));
  }
  stations_.push_back(std::move(s));
}

void SimProcess::Acknowledge(Station& s) {
  struct Channel {
    const std::string& data;
    const std::string& counter;
    int& acknowledged;
  };
  for (Channel c : {Channel{s.names.data_zs, s.names.data_zsauf, s.acknowledged_data},
                    Channel{s.names.hand_zs, s.names.hand_zsauf, s.acknowledged_hand}}) {
    int16_t held = 0;
    if (!FirstElement(world_.PlcValue(c.data), held)) continue;
    if (world_.PlcValue(c.counter) == Value::Int16(held)) continue;
    world_.SetPlcValue(c.counter, Value::Int16(held));
    ++c.acknowledged;
  }
}

void SimProcess::TakeIn(Station& s) {
  struct Channel {
    const std::string& name;
    int16_t& seen;
    int& received;
  };
  // The station tells a new array by its counter in element 0.
  for (Channel c : {Channel{s.names.data_from_plc, s.seen_data, s.received_data},
                    Channel{s.names.hand_from_plc, s.seen_hand, s.received_hand}}) {
    int16_t counter = 0;
    if (!FirstElement(world_.ServerValue(c.name), counter) || counter == c.seen) continue;
    c.seen = counter;
    ++c.received;
  }
}

void SimProcess::PublishFromStation(Station& s) {
  s.data_counter = NextCounter(s.data_counter);
  s.hand_counter = NextCounter(s.hand_counter);
  world_.SetServerValue(s.names.data_to_plc, Record(kDataLength, s.data_counter, 1));
  world_.SetServerValue(s.names.hand_to_plc, Record(kHandLength, s.hand_counter, 2));
}

void SimProcess::SendFromPlc(Station& s) {
  s.plc_data_counter = NextCounter(s.plc_data_counter);
  s.plc_hand_counter = NextCounter(s.plc_hand_counter);
  world_.SetPlcValue(s.names.data_vs, Record(kDataLength, s.plc_data_counter, 3));
  world_.SetPlcValue(s.names.data_vsauf, Value::Int16(s.plc_data_counter));
  world_.SetPlcValue(s.names.hand_vs, Record(kHandLength, s.plc_hand_counter, 4));
  world_.SetPlcValue(s.names.hand_vsauf, Value::Int16(s.plc_hand_counter));
}

void SimProcess::Advance(double seconds) {
  since_station_ += seconds;
  since_plc_ += seconds;
  if (plc_program_runs) {
    for (Station& s : stations_) Acknowledge(s);
  }
  bool station_due = stations_run && since_station_ >= station_period;
  bool plc_due = plc_program_runs && since_plc_ >= plc_period;
  if (station_due) since_station_ = 0;
  if (plc_due) since_plc_ = 0;
  for (Station& s : stations_) {
    if (station_due) PublishFromStation(s);
    if (plc_due) SendFromPlc(s);
    if (stations_run) TakeIn(s);
  }
}

void SimProcess::Step() {
  for (Station& s : stations_) {
    if (plc_program_runs) Acknowledge(s);
    if (stations_run) PublishFromStation(s);
    if (plc_program_runs) SendFromPlc(s);
    if (stations_run) TakeIn(s);
  }
}

}  // namespace vk::sim
