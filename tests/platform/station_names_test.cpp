/*
 * Pins the exact text of the station and tag names composed from a designation and a number, since
 * a peer finds variables by these strings.
 */
#include "platform/station_names.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(StationNamesTest, NamesAreBuiltAsTheControlBuildsThem) {
  // Given designation M1 and number 3, should give the control's names.
  StationNames v = StationNames::For("M1", 3);
  EXPECT_EQ("M1_StampInspection_3", v.station);
  EXPECT_EQ("M1_StampInspection_3\\Data_ToPlc", v.data_to_plc);
  EXPECT_EQ("M1_StampInspection_3\\Handshake_FromPlc", v.hand_from_plc);
  EXPECT_EQ("Ch1.M1_T_bstampin<.mM1_bsi_datazs3>", v.data_zs);
  EXPECT_EQ("Ch1.M1_T_bstampin<.mM1_bsi_handvsauf3>", v.hand_vsauf);
  EXPECT_EQ("Ch1.M1_T_bstampin<.mM1_bsi_zustand3>", v.status);
  // An empty designation and a negative number are inserted as they are, without an error: the
  // underscores stay and -2 keeps its sign.
  EXPECT_EQ("Ch1._T_bstampin<.m_bsi_datazs-2>", StationNames::For("", -2).data_zs);
}

}  // namespace
}  // namespace vk
