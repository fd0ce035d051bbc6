#pragma once

#include <cstdint>
#include <string>

namespace vk {

/// The names of one station's variables on the communication server and in the PLC,
/// from its machine designation and number: the rule Init names its arrays, counters
/// and status variable by, and the one every backend, tag map and host that needs
/// those names takes them from.
///
/// Server side, per channel (Data, Handshake): "<station>\Data_ToPlc" and the rest.
/// PLC side: "Ch1.<D>_T_bstampin<.m<D>_bsi_<channel><kind><N>>", with channel "data" or
/// "hand" and kind "zs" (the array the control writes), "zsauf" (the PLC's
/// acknowledgement of it), "vs" (the array the PLC sends) and "vsauf" (its counter);
/// the status code in "..._bsi_zustand<N>>".
struct StationNames {
  static StationNames For(const std::string& designation, int16_t number);

  std::string station;  // designation + "_StampInspection_" + number
  // Server side, per channel (Data, Hand).
  std::string data_to_plc, hand_to_plc, data_from_plc, hand_from_plc;
  // PLC side: the arrays and order counters, and the status variable.
  std::string data_zs, data_zsauf, data_vs, data_vsauf;
  std::string hand_zs, hand_zsauf, hand_vs, hand_vsauf;
  std::string status;
};

}  // namespace vk
