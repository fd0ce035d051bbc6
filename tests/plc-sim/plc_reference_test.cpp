// The PLC programmer's reference program (docs/plc-reference.st) run as it stands,
// translated by tests/plc-sim/st_plc.py and served over Modbus TCP by pymodbus, beside
// varkelon-plc-sim: both PLCs must answer one record in each direction with the same
// sequence of registers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/modbus/servers.h"
#include "platform/modbus/tag_map.h"
#include "platform/sim/sim_process.h"
#include "runtime/modbus/station_tag_map.h"
#include "test.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;

const std::string kReference = VARKELON_TESTS_DIR "/../docs/plc-reference.st";
const std::string kStPlc = VARKELON_TESTS_DIR "/plc-sim/st_plc.py";

/// The reference program on pymodbus, a free port of 127.0.0.1.
class ReferencePlc {
 public:
  ReferencePlc(const TempDir& dir, const std::string& map, const std::string& send_every) {
    process_ = std::make_unique<ChildProcess>(
        test::kPython,
        std::vector<std::string>{kStPlc, "serve", kReference, map, "SendEvery=" + send_every}, dir);
    if (!process_->WaitForOutput("port ", 20s)) {
      ADD_FAILURE() << "the reference program did not start: " << process_->Err();
      return;
    }
    port_ = test::PortAfter(process_->Out(), "port ");
  }
  int port() const { return port_; }
  std::string Err() const { return process_->Err(); }

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

/// The registers of one station's variables in the map.
struct StationRegisters {
  int status = -1, data_zs = -1, data_zsauf = -1, data_vs = -1, data_vsauf = -1;
  int hand_zs = -1, hand_zsauf = -1, hand_vs = -1, hand_vsauf = -1;
};

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

StationRegisters RegistersOf(const modbus::TagMap& map, int number) {
  StationRegisters r;
  const std::string n = std::to_string(number) + ">";
  for (const modbus::TagRow& row : map.rows) {
    const struct {
      const char* part;
      int* address;
    } parts[] = {{"_bsi_zustand", &r.status},       {"_bsi_datazs", &r.data_zs},
                 {"_bsi_datazsauf", &r.data_zsauf}, {"_bsi_datavs", &r.data_vs},
                 {"_bsi_datavsauf", &r.data_vsauf}, {"_bsi_handzs", &r.hand_zs},
                 {"_bsi_handzsauf", &r.hand_zsauf}, {"_bsi_handvs", &r.hand_vs},
                 {"_bsi_handvsauf", &r.hand_vsauf}};
    for (const auto& p : parts) {
      if (EndsWith(row.name, p.part + n)) *p.address = row.address;
    }
  }
  return r;
}

std::string Words(const std::vector<uint16_t>& words) {
  std::string text;
  for (uint16_t w : words) text += (text.empty() ? "" : " ") + std::to_string(int16_t(w));
  return text;
}

/// Waits until the register at `address` holds something other than `than` (or, with
/// `equal`, holds `than`); its last value.
uint16_t WaitRegister(test::RawClient& plc, int address, uint16_t than, bool equal,
                      std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  uint16_t value = plc.Read(address, 1)[0];
  while ((value == than) != equal && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    value = plc.Read(address, 1)[0];
  }
  return value;
}

/// What a host sees of the PLC program, one line per step, for both stations of the
/// map: a record to the PLC per channel (its acknowledgement, a record of the same
/// counter again, a counter somebody else overwrote, the status left alone), then the
/// PLC's first two records per channel as they are announced.
std::vector<std::string> Timeline(int port, const modbus::TagMap& map) {
  std::vector<std::string> lines;
  test::RawClient plc(port);
  for (int number : {1, 2}) {
    const StationRegisters r = RegistersOf(map, number);
    const std::string station = "M1:" + std::to_string(number) + " ";
    plc.Write(r.status, {3});
    const struct {
      const char* name;
      int zs, zsauf, length;
    } channels[] = {{"Data", r.data_zs, r.data_zsauf, 50}, {"Hand", r.hand_zs, r.hand_zsauf, 10}};
    for (const auto& c : channels) {
      const std::string what = station + c.name + " to the PLC: ";
      const uint16_t counter = static_cast<uint16_t>(100 * number + c.length);
      std::vector<uint16_t> record(static_cast<size_t>(c.length));
      for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint16_t>(i * 3);
      record[0] = counter;
      plc.Write(c.zs, record);
      lines.push_back(what + "acknowledged " +
                      std::to_string(WaitRegister(plc, c.zsauf, counter, true, 2s)));
      lines.push_back(what + "array " + Words(plc.Read(c.zs, c.length)));
      record[1] = 4242;  // the same counter again: nothing new
      plc.Write(c.zs, record);
      std::this_thread::sleep_for(100ms);
      lines.push_back(what + "same counter, acknowledged " +
                      std::to_string(plc.Read(c.zsauf, 1)[0]));
      plc.Write(c.zsauf, {999});  // somebody else writes the acknowledgement
      lines.push_back(what + "overwritten, acknowledged " +
                      std::to_string(WaitRegister(plc, c.zsauf, counter, true, 2s)));
    }
    lines.push_back(station + "status left at " + std::to_string(plc.Read(r.status, 1)[0]));
  }
  // Each channel's counter as last seen, to wait for the next record by.
  std::vector<uint16_t> seen(4, 0);
  for (int record = 1; record <= 2; ++record) {
    for (int number : {1, 2}) {
      const StationRegisters r = RegistersOf(map, number);
      const struct {
        const char* name;
        int vs, vsauf, length;
      } channels[] = {{"Data", r.data_vs, r.data_vsauf, 50}, {"Hand", r.hand_vs, r.hand_vsauf, 10}};
      for (int k = 0; k < 2; ++k) {
        const auto& c = channels[k];
        // The counter announces the array: read the counter, the array, the counter
        // again, and take the three only when the counter did not move meanwhile.
        uint16_t& last = seen[static_cast<size_t>(2 * (number - 1) + k)];
        uint16_t counter = WaitRegister(plc, c.vsauf, last, false, 6s);
        std::vector<uint16_t> array;
        for (int attempt = 0; attempt < 5; ++attempt) {
          array = plc.Read(c.vs, c.length);
          uint16_t after = plc.Read(c.vsauf, 1)[0];
          if (after == counter) break;
          counter = after;
        }
        last = counter;
        lines.push_back("M1:" + std::to_string(number) + " " + c.name +
                        " from the PLC: " + std::to_string(int16_t(counter)) + ": " + Words(array));
      }
    }
  }
  return lines;
}

TEST(PlcReferenceTest, TheReferenceProgramAnswersAsThePlcSimulatorDoes) {
  // Given the map the host writes for the demonstration's two stations, the reference
  // program run from its text and varkelon-plc-sim should give the same register
  // sequence: each record to the PLC acknowledged by its counter (and only by it),
  // the array and the status left as written, and the PLC's records announced by a
  // counter that rises from 1 and heads its array.
  TempDir dir;
  std::string error;
  ASSERT_TRUE(runtime::WriteStationTagMap(stations::DemoStations(), dir.File("tags.csv"),
                                          "plc_reference_test", error))
      << error;
  modbus::TagMap map = modbus::ReadTagMapFile(dir.File("tags.csv"));
  ASSERT_TRUE(map.ok());
  TempDir sim_dir, reference_dir;
  test::PlcSim sim(sim_dir, {"--tag-map", dir.File("tags.csv"), "--send-every", "2"});
  ReferencePlc reference(reference_dir, dir.File("tags.csv"), "T#2S");
  ASSERT_NE(0, sim.port());
  ASSERT_NE(0, reference.port());

  // Both at once, so the two PLCs' records come in the same few seconds.
  auto sim_lines = std::async(std::launch::async, [&] { return Timeline(sim.port(), map); });
  const std::vector<std::string> got = Timeline(reference.port(), map);
  const std::vector<std::string> expected = sim_lines.get();
  ASSERT_EQ(26u, expected.size());
  EXPECT_EQ("M1:1 Data to the PLC: acknowledged 150", expected[0]);
  EXPECT_EQ("M1:1 Data to the PLC: overwritten, acknowledged 150", expected[3]);
  EXPECT_EQ("M1:1 status left at 3", expected[8]);
  EXPECT_EQ(0u, expected[18].find("M1:1 Data from the PLC: 1: 1 23 36 ")) << expected[18];
  EXPECT_EQ(0u, expected[25].find("M1:2 Hand from the PLC: 2: 2 31 ")) << expected[25];
  EXPECT_EQ(expected, got) << reference.Err();
}

TEST(PlcReferenceTest, TheReferenceCounterRisesAsTheSimulatorsAndSkipsZero) {
  // Given the counters around the ends of INT, the reference program's NextCounter
  // should give what the simulated PLC program gives: one more, -32768 after 32767,
  // and never 0.
  for (int16_t counter :
       {int16_t{0}, int16_t{1}, int16_t{-1}, int16_t{32767}, int16_t{-32768}, int16_t{-2}}) {
    TempDir dir;
    ChildProcess call(test::kPython,
                      {kStPlc, "call", kReference, "NextCounter", std::to_string(counter)}, dir);
    ASSERT_EQ(0, call.Wait(30s)) << call.Err();
    EXPECT_EQ(std::to_string(sim::NextCounter(counter)) + "\n", call.Out()) << counter;
  }
}

TEST(PlcReferenceTest, TheTranslationRefusesWhatItCannotRunAndNamesTheLine) {
  // Given a program outside the subset the tests run, or one that leaves INT's range,
  // the translator should refuse it with its line, never run something else.
  static const struct {
    const char* text;
    const char* says;
  } cases[] = {
      {"FUNCTION F : INT\nVAR_INPUT A : INT; END_VAR\nWHILE A > 0 DO A := A - 1; END_WHILE;\n"
       "END_FUNCTION\n",
       "line 3: 'WHILE' is outside the subset"},
      {"FUNCTION F : INT\nVAR_INPUT A : INT; END_VAR\nF := B;\nEND_FUNCTION\n",
       "line 3: unknown variable b"},
      {"FUNCTION F : INT\nVAR_INPUT A : INT; END_VAR\nF := A * 1000;\nEND_FUNCTION\n",
       "does not fit INT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    test::WriteFile(dir.File("p.st"), c.text);
    ChildProcess call(test::kPython, {kStPlc, "call", dir.File("p.st"), "F", "100"}, dir);
    EXPECT_NE(0, call.Wait(30s));
    EXPECT_NE(std::string::npos, call.Err().find(c.says)) << call.Err();
  }
}

}  // namespace
}  // namespace vk
