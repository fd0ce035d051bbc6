#include "platform/modbus/tag_map.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sim/sim_process.h"
#include "runtime/modbus/station_tag_map.h"
#include "test.h"

namespace vk::modbus {
namespace {

/// Stations M1:1 to M1:`count`.
std::vector<stations::StationOption> Stations(int count) {
  std::vector<stations::StationOption> stations;
  for (int i = 1; i <= count; ++i) stations.push_back({"M1", static_cast<int16_t>(i), 0});
  return stations;
}

std::vector<std::string> Faults(const TagMap& map) {
  std::vector<std::string> out;
  for (const TagMapError& e : map.errors) out.push_back(e.Text());
  return out;
}

TEST(TagMapTest, ReadsRowsWithHeaderCommentsQuotesAndEitherLineEnd) {
  // Given a map with a byte-order mark, a header, comments, blank lines, CR LF, a
  // quoted name and a row without its last column, every row should be read in order.
  std::string text =
      "\xEF\xBB\xBFname,unit,table,address,type,count,byte_order\r\n"
      "# the status\r\n"
      "Ch1.M1_T_bstampin<.mM1_bsi_zustand3>,1,holding,0,int16,1,\r\n"
      "\r\n"
      "   # indented comment\n"
      " \"a, \"\"quoted\"\" name\" , 0 , INPUT , 65534 , Float32 , 1 , cdab\n"
      "Arr,255,holding,10,uint16,50\n";
  TagMap map = ParseTagMap(text, "tags.csv");
  ASSERT_TRUE(map.ok()) << Faults(map)[0];
  ASSERT_EQ(3u, map.rows.size());
  const TagRow& status = map.rows[0];
  EXPECT_EQ("Ch1.M1_T_bstampin<.mM1_bsi_zustand3>", status.name);
  EXPECT_EQ(1, status.unit);
  EXPECT_EQ(Table::Holding, status.table);
  EXPECT_EQ(RegisterType::Int16, status.type);
  EXPECT_EQ(1, status.count);
  EXPECT_EQ(3, status.line);
  const TagRow& quoted = map.rows[1];
  EXPECT_EQ("a, \"quoted\" name", quoted.name);
  EXPECT_EQ(0, quoted.unit);
  EXPECT_EQ(Table::Input, quoted.table);
  EXPECT_EQ(65534, quoted.address);
  EXPECT_EQ(RegisterType::Float32, quoted.type);
  EXPECT_EQ(ByteOrder::CDAB, quoted.byte_order);
  EXPECT_EQ(6, quoted.line);
  EXPECT_EQ(50, map.rows[2].count);
  EXPECT_EQ(ByteOrder::ABCD, map.rows[2].byte_order);
  EXPECT_EQ(50, map.rows[2].Registers());
  // A map without a header and an empty text read as well.
  EXPECT_TRUE(ParseTagMap("X,1,holding,0,int32,2,DCBA", "t").ok());
  EXPECT_TRUE(ParseTagMap("", "t").rows.empty());
}

TEST(TagMapTest, EveryFaultOfARowIsOneLineWithFileLineAndColumn) {
  // Given one bad row after a header, the fault should name the file, line 2, the
  // column of the field and what is wrong.
  struct Case {
    const char* row;
    const char* fault;
  } cases[] = {
      {"A,1,holding,0,int16",
       "m.csv:2:1: expected 7 fields (name,unit,table,address,type,count,"
       "byte_order; byte_order may be left out), found 5"},
      {"A,1,holding,0,int16,1,,x",
       "m.csv:2:24: expected 7 fields (name,unit,table,address,type,"
       "count,byte_order; byte_order may be left out), found 8"},
      {",1,holding,0,int16,1", "m.csv:2:1: the name is empty"},
      {"A\x01,1,holding,0,int16,1", "m.csv:2:1: the name 'A?' holds a control character"},
      {"A,256,holding,0,int16,1", "m.csv:2:3: unit '256' is not a number from 0 to 255"},
      {"A,-1,holding,0,int16,1", "m.csv:2:3: unit '-1' is not a number from 0 to 255"},
      {"A,x1,holding,0,int16,1", "m.csv:2:3: unit 'x1' is not a number from 0 to 255"},
      {"A,1,coil,0,int16,1", "m.csv:2:5: unknown table 'coil' (holding or input)"},
      {"A,1,holding,65536,int16,1", "m.csv:2:13: address '65536' is not a number from 0 to 65535"},
      {"A,1,holding,40001.5,int16,1",
       "m.csv:2:13: address '40001.5' is not a number from 0 to 65535"},
      {"A,1,holding,0,int8,1",
       "m.csv:2:15: unknown type 'int8' (int16, uint16, int32, uint32 or float32)"},
      {"A,1,holding,0,int16,0", "m.csv:2:21: count '0' is not a number from 1 to 65536"},
      {"A,1,holding,0,int16,", "m.csv:2:21: count '' is not a number from 1 to 65536"},
      {"A,1,holding,65500,int32,20",
       "m.csv:2:25: count 20 of int32 from address 65500 needs registers up to 65539, beyond "
       "the last register 65535"},
      {"A,1,holding,65535,int16,1", nullptr},
      {"A,1,holding,0,int32,1,ACBD",
       "m.csv:2:23: unknown byte order 'ACBD' (ABCD, CDAB, BADC or DCBA)"},
      {"A,1,holding,0,uint16,1,ABCD",
       "m.csv:2:24: a byte order applies to the 32-bit types only; leave it empty for uint16"},
      {"\"A,1,holding,0,int16,1", "m.csv:2:1: a quote is opened here and not closed"},
      {"\"A\"x,1,holding,0,int16,1",
       "m.csv:2:4: text after the closing quote (a quote inside a quoted field is written \"\")"},
  };
  for (const Case& c : cases) {
    TagMap map = ParseTagMap(std::string("name,unit,table,address,type,count,byte_order\n") + c.row,
                             "m.csv");
    if (c.fault == nullptr) {
      EXPECT_TRUE(map.ok()) << c.row << ": " << Faults(map)[0];
      continue;
    }
    EXPECT_EQ(std::vector<std::string>{c.fault}, Faults(map)) << c.row;
    EXPECT_TRUE(map.rows.empty()) << c.row;
  }
}

TEST(TagMapTest, FaultsAcrossRowsAreFoundAndEveryFaultOfALineIsReported) {
  // Given overlapping registers in one unit and table, a duplicate name, a bad header
  // and a row with two faults, each should be reported once, in line order;
  // registers at the same address in another unit or table do not overlap.
  std::string text =
      "name,unit,table,adress,type,count\n"  // 1: a misspelt column
      "A,1,holding,10,int32,2,\n"            // 2: registers 10-13
      "B,1,holding,13,int16,1\n"             // 3: overlaps A at 13
      "C,2,holding,10,int32,2\n"             // 4: another unit
      "D,1,input,10,int32,2\n"               // 5: another table
      "A,1,holding,100,int16,1\n"            // 6: A again
      "E,1,holding,5,int16,6\n"              // 7: registers 5-10: overlaps A at 10
      "F,300,input,0,double,1\n";            // 8: two faults
  TagMap map = ParseTagMap(text, "m.csv");
  EXPECT_EQ(std::vector<std::string>({
                "m.csv:1:17: the header names the columns "
                "name,unit,table,address,type,count,byte_order",
                "m.csv:3:13: registers 13-13 of unit 1 (holding) overlap 'A' (line 2, "
                "registers 10-13)",
                "m.csv:6:1: duplicate name 'A' (first on line 2)",
                "m.csv:7:13: registers 5-10 of unit 1 (holding) overlap 'A' (line 2, "
                "registers 10-13)",
                "m.csv:8:3: unit '300' is not a number from 0 to 255",
                "m.csv:8:15: unknown type 'double' (int16, uint16, int32, uint32 or float32)",
            }),
            Faults(map));
}

TEST(TagMapTest, AHeaderFieldWithANulAfterItsNameIsNotTheColumn) {
  // Given a header whose last column carries a NUL and more after "count" (a fuzzer's
  // find: it once read past the column's name), the header should be one fault.
  const char header[] = "name,unit,table,address,type,count\0\0x\n";
  std::string text(header, sizeof header - 1);
  text += "A,1,holding,10,int16,1\n";
  TagMap map = ParseTagMap(text, "m.csv");
  ASSERT_EQ(1u, Faults(map).size());
  EXPECT_EQ(0u, Faults(map)[0].find("m.csv:1:30: the header names the columns")) << Faults(map)[0];
}

TEST(TagMapTest, AFileThatCannotBeReadIsOneFault) {
  // Given no such file, the map should hold one fault naming the file.
  TagMap map = ReadTagMapFile("/nonexistent/tags.csv");
  EXPECT_EQ(std::vector<std::string>{"/nonexistent/tags.csv: cannot read the tag map: No such "
                                     "file or directory"},
            Faults(map));
}

TEST(TagMapTest, TheStationsMapLaysAllScalarsInOneRunAndReadsBack) {
  // Given 200 stations, the generated map should hold nine int16 variables each, the
  // 1000 scalars at registers 0-999 station after station, the arrays after them, and
  // read back to the same rows from its file form.
  std::vector<stations::StationOption> stations = Stations(200);
  std::vector<TagRow> rows;
  std::string error;
  ASSERT_TRUE(runtime::StationTagMap(stations, rows, error)) << error;
  ASSERT_EQ(1800u, rows.size());
  EXPECT_EQ("Ch1.M1_T_bstampin<.mM1_bsi_zustand1>", rows[0].name);
  EXPECT_EQ("Ch1.M1_T_bstampin<.mM1_bsi_handvsauf200>", rows[999].name);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(i, rows[static_cast<size_t>(i)].address);
    EXPECT_EQ(1, rows[static_cast<size_t>(i)].count);
  }
  EXPECT_EQ("Ch1.M1_T_bstampin<.mM1_bsi_datazs1>", rows[1000].name);
  EXPECT_EQ(1000, rows[1000].address);
  EXPECT_EQ(50, rows[1000].count);
  EXPECT_EQ(1000 + 120 * 200 - 10, rows.back().address);

  TagMap back = ParseTagMap(FormatTagMap(rows), "generated");
  ASSERT_TRUE(back.ok()) << Faults(back)[0];
  for (size_t i = 0; i < rows.size(); ++i) {
    TagRow expected = rows[i];
    expected.line = static_cast<int>(i) + 2;
    EXPECT_EQ(expected, back.rows[i]) << i;
  }

  // A name that needs quoting survives the round trip.
  TagRow odd;
  odd.name = "#a, \"b\" ";
  odd.type = RegisterType::Uint32;
  odd.byte_order = ByteOrder::BADC;
  TagMap quoted = ParseTagMap(FormatTagMap({odd}), "q");
  ASSERT_TRUE(quoted.ok());
  EXPECT_EQ(odd.name, quoted.rows[0].name);
  EXPECT_EQ(ByteOrder::BADC, quoted.rows[0].byte_order);
}

TEST(TagMapTest, MoreStationsThanOneUnitHoldsFillTheNextUnitsEachLaidOutAlike) {
  // Given 1100 stations, units 1 and 2 should hold 524 each, laid out as a map of 524
  // stations is, and unit 3 the other 52; with longer arrays a unit holds fewer; past
  // unit 247 the map is refused.
  std::vector<TagRow> one, all;
  std::string error;
  ASSERT_TRUE(runtime::StationTagMap(Stations(524), one, error)) << error;
  ASSERT_TRUE(runtime::StationTagMap(Stations(1100), all, error)) << error;
  ASSERT_EQ(1100u * 9, all.size());
  for (size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], all[i]) << i;
  EXPECT_EQ(65499, one.back().address + one.back().count - 1);
  struct Case {
    size_t row;
    int unit, address, count;
    const char* name;
  } cases[] = {
      {524 * 9, 2, 0, 1, "Ch1.M1_T_bstampin<.mM1_bsi_zustand525>"},
      {524 * 9 + 524 * 5, 2, 524 * 5, 50, "Ch1.M1_T_bstampin<.mM1_bsi_datazs525>"},
      {2 * 524 * 9 - 1, 2, 524 * 125 - 10, 10, "Ch1.M1_T_bstampin<.mM1_bsi_handvs1048>"},
      {2 * 524 * 9 + 5 * 51 + 4, 3, 5 * 51 + 4, 1, "Ch1.M1_T_bstampin<.mM1_bsi_handvsauf1100>"},
      {all.size() - 1, 3, 52 * 5 + 52 * 120 - 10, 10, "Ch1.M1_T_bstampin<.mM1_bsi_handvs1100>"},
  };
  for (const Case& c : cases) {
    const TagRow& row = all[c.row];
    EXPECT_EQ(c.name, row.name) << c.row;
    EXPECT_EQ(c.unit, row.unit) << c.name;
    EXPECT_EQ(c.address, row.address) << c.name;
    EXPECT_EQ(c.count, row.count) << c.name;
  }
  TagMap back = ParseTagMap(FormatTagMap(all), "generated");
  EXPECT_TRUE(back.ok()) << Faults(back)[0];

  runtime::TagMapLayout longer;
  longer.data_length = 60;
  longer.hand_length = 12;
  ASSERT_TRUE(runtime::StationTagMap(Stations(440), all, error, longer)) << error;
  EXPECT_EQ(1, all[439 * 5].unit);  // 5 + 2 * 60 + 2 * 12 = 149 registers: 439 a unit
  EXPECT_EQ(2, all[439 * 9].unit);
  EXPECT_EQ(0, all[439 * 9].address);
  longer.data_length = longer.hand_length = stations::kMaxArrayLength;
  EXPECT_FALSE(runtime::StationTagMap(Stations(248), all, error, longer));
  EXPECT_EQ("248 stations do not fit the units 1 to 247 (247 do)", error);
}

TEST(TagMapTest, TheCountedArraysAreEachStationsArraysFromThePlcWithTheirCounters) {
  // Given the generated map of two stations, each station's datavs and handvs should
  // pair with their counters; in a map of its own, an array whose counter is missing
  // or is itself an array should pair with nothing.
  std::vector<TagRow> rows;
  std::string error;
  ASSERT_TRUE(runtime::StationTagMap({{"M1", 1, 0}, {"M2", 7, 0}}, rows, error)) << error;
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const CountedArray& c : runtime::CountedArrays(rows)) pairs.push_back({c.counter, c.array});
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                {"Ch1.M1_T_bstampin<.mM1_bsi_datavsauf1>", "Ch1.M1_T_bstampin<.mM1_bsi_datavs1>"},
                {"Ch1.M1_T_bstampin<.mM1_bsi_handvsauf1>", "Ch1.M1_T_bstampin<.mM1_bsi_handvs1>"},
                {"Ch1.M2_T_bstampin<.mM2_bsi_datavsauf7>", "Ch1.M2_T_bstampin<.mM2_bsi_datavs7>"},
                {"Ch1.M2_T_bstampin<.mM2_bsi_handvsauf7>", "Ch1.M2_T_bstampin<.mM2_bsi_handvs7>"},
            }),
            pairs);
  TagMap own = ParseTagMap(
      "A_bsi_datavs1>,1,holding,0,int16,50\n"    // no counter
      "B_bsi_handvs2>,1,holding,100,int16,10\n"  // its counter is an array
      "B_bsi_handvsauf2>,1,holding,200,int16,2\n"
      "C_bsi_datavs3>,1,holding,300,int16,50\n"  // a 32-bit counter pairs as well
      "C_bsi_datavsauf3>,1,holding,400,int32,1\n",
      "own");
  ASSERT_TRUE(own.ok()) << Faults(own)[0];
  std::vector<CountedArray> counted = runtime::CountedArrays(own.rows);
  ASSERT_EQ(1u, counted.size());
  EXPECT_EQ("C_bsi_datavsauf3>", counted[0].counter);
}

TEST(TagMapTest, StationsSpreadOverTheConnectionsInRunsWithAllTheirVariables) {
  // Given five stations in the generated map and another variable, two connections
  // should take stations 1-3 and 4-5, each with all nine variables, the other
  // variable on the first; one connection needs no spreading.
  std::vector<TagRow> rows;
  std::string error;
  ASSERT_TRUE(runtime::StationTagMap(Stations(5), rows, error)) << error;
  TagRow other;
  other.name = "Ch1.Line_T_speed";
  other.address = 9000;
  rows.push_back(other);
  std::unordered_map<std::string, int> spread = runtime::SpreadStations(rows, 2);
  EXPECT_EQ(45u, spread.size());
  for (int i = 1; i <= 5; ++i) {
    StationNames v = StationNames::For("M1", static_cast<int16_t>(i));
    for (const std::string& name : {v.status, v.data_zsauf, v.data_vsauf, v.hand_zsauf,
                                    v.hand_vsauf, v.data_zs, v.data_vs, v.hand_zs, v.hand_vs}) {
      EXPECT_EQ(i <= 3 ? 0 : 1, spread[name]) << name;
    }
  }
  EXPECT_EQ(0u, spread.count("Ch1.Line_T_speed"));
  EXPECT_TRUE(runtime::SpreadStations(rows, 1).empty());
  EXPECT_EQ(4, runtime::SpreadStations(rows, 5)["Ch1.M1_T_bstampin<.mM1_bsi_handvs5>"]);
}

}  // namespace
}  // namespace vk::modbus
