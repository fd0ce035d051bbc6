/*
 * Derives one station's variable names by joining fixed text around the designation and number;
 * the PLC names all begin with one shared prefix and close the "<" it opens with ">".
 */
#include "platform/station_names.h"

namespace vk {

StationNames StationNames::For(const std::string& designation, int16_t number) {
  const std::string n = std::to_string(number);
  // For designation "A1" and number 2 this gives "Ch1.A1_T_bstampin<.mA1_bsi_", so data_zs becomes
  // "Ch1.A1_T_bstampin<.mA1_bsi_datazs2>".
  const std::string plc = "Ch1." + designation + "_T_bstampin<.m" + designation + "_bsi_";
  StationNames v;
  v.station = designation + "_StampInspection_" + n;
  v.data_to_plc = v.station + "\\Data_ToPlc";
  v.hand_to_plc = v.station + "\\Handshake_ToPlc";
  v.data_from_plc = v.station + "\\Data_FromPlc";
  v.hand_from_plc = v.station + "\\Handshake_FromPlc";
  v.data_zs = plc + "datazs" + n + ">";
  v.data_zsauf = plc + "datazsauf" + n + ">";
  v.data_vs = plc + "datavs" + n + ">";
  v.data_vsauf = plc + "datavsauf" + n + ">";
  v.hand_zs = plc + "handzs" + n + ">";
  v.hand_zsauf = plc + "handzsauf" + n + ">";
  v.hand_vs = plc + "handvs" + n + ">";
  v.hand_vsauf = plc + "handvsauf" + n + ">";
  v.status = plc + "zustand" + n + ">";
  return v;
}

}  // namespace vk
