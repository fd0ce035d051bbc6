// Stamps exchanging over a real broker: records from the wire to the PLC and back,
// the station's status in the PLC, the recovery after the broker was killed.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exchange_fixture.h"
#include "platform/mqtt/payload.h"

namespace vk::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kStationSim = VARKELON_BIN_DIR "/varkelon-station-sim";

/// The number of lines of the station's log that hold `text`.
size_t LogLines(const TempDir& dir, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : ReadLines(dir.File("Varkelon-M1_1.log"))) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

TEST_F(MqttExchangeTest, ARecordFromMosquittoPubReachesThePlcAndThePlcsRecordReachesTheTopic) {
  // Given a station whose status and arrays are on the broker, a record published
  // by mosquitto_pub should be written to the PLC's data array as it was, the status
  // code should be 3, and the PLC program's own record should arrive retained on
  // the station's Data_FromPlc topic.
  StartRuntime();
  PublishStation("M1_StampInspection_1", 7);
  Station& s = AddStation(1);
  ASSERT_TRUE(RunUntil([&] { return StatusCode(s) == 3; }, 10s)) << StatusCode(s);
  std::string payload = "[8";
  for (int i = 1; i < 50; ++i) payload += "," + std::to_string(100 + i);
  payload += "]";
  ASSERT_EQ(0,
            MosquittoPub(broker, {"-t", "varkelon/M1_StampInspection_1/Data_ToPlc", "-m", payload})
                .exit_code);
  auto in_plc = [&] {
    Value v = runtime->world().PlcValue(s.names.data_zs);
    return v.Count() == 50 && v.NumberAt(0) == 8 && v.NumberAt(49) == 149;
  };
  ASSERT_TRUE(RunUntil(in_plc, 5s)) << runtime->world().PlcValue(s.names.data_zs).Describe();
  // The PLC program sends a new record every second; the topic follows it.
  std::string from_plc, in_plc_now;
  ASSERT_TRUE(RunUntil(
      [&] {
        from_plc = MosquittoSub(broker, "varkelon/M1_StampInspection_1/Data_FromPlc", 1, 2).out;
        Value sent = runtime->world().PlcValue(s.names.data_vs);
        in_plc_now = sent.NumberAt(0) != 0 ? mqtt::EncodeArray(sent) + "\n" : "";
        return from_plc == in_plc_now;
      },
      10s))
      << from_plc << " is not " << in_plc_now;
  EXPECT_EQ(3, StatusCode(s));
}

TEST_F(MqttExchangeTest, AfterTheBrokerWasKilledTheStationRecoversWithAFullTransfer) {
  // Given a station in order, killing the broker should show status code 4 (no
  // server); once the broker is back and the station has published again, the
  // control should be in order again after a full transfer of both channels.
  StartRuntime();
  PublishStation("M1_StampInspection_1", 7);
  Station& s = AddStation(1);
  ASSERT_TRUE(RunUntil([&] { return StatusCode(s) == 3; }, 10s));
  size_t full_transfers = LogLines(dir, "DataOrvitoPLC Init Data");
  ASSERT_GE(full_transfers, 1u) << ReadFile(dir.File("Varkelon-M1_1.log"));
  broker.Kill();
  ASSERT_TRUE(RunUntil([&] { return StatusCode(s) == 4; }, 5s)) << StatusCode(s);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  size_t before = plc_writes.size();
  PublishStation("M1_StampInspection_1", 9);
  ASSERT_TRUE(RunUntil(
      [&] {
        return StatusCode(s) == 3 && LogLines(dir, "DataOrvitoPLC Init Hand") > full_transfers;
      },
      15s))
      << StatusCode(s);
  EXPECT_GT(LogLines(dir, "DataOrvitoPLC Init Data"), full_transfers);
  EXPECT_EQ(9, runtime->world().PlcValue(s.names.data_zs).NumberAt(0));
  EXPECT_EQ(9, runtime->world().PlcValue(s.names.hand_zs).NumberAt(0));
  EXPECT_NE(plc_writes.end(),
            std::find(plc_writes.begin() + before, plc_writes.end(), s.names.hand_zs));
}

TEST_F(MqttExchangeTest, AStationKilledWithSigkillShowsFiftyWithinTenSecondsAndThreeWhenBack) {
  // Given the station simulator in order, SIGKILL should bring status code 50 into
  // the PLC within 10 s (its will), and a new simulator should bring 3 back by itself.
  StartRuntime();
  TempDir out;
  auto station = std::make_unique<ChildProcess>(
      kStationSim, std::vector<std::string>{"--settings", SettingsFile(), "--station", "M1:1"},
      out);
  Station& s = AddStation(1);
  ASSERT_TRUE(RunUntil([&] { return StatusCode(s) == 3; }, 15s)) << station->Out();
  station->Signal(SIGKILL);
  auto killed = Clock::now();
  ASSERT_TRUE(RunUntil([&] { return StatusCode(s) == 50; }, 10s)) << StatusCode(s);
  auto took = Clock::now() - killed;
  EXPECT_LT(took, 10s);
  RecordProperty(
      "kill_to_status_50_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  station.reset();
  TempDir out2;
  ChildProcess again(kStationSim, {"--settings", SettingsFile(), "--station", "M1:1"}, out2);
  ASSERT_TRUE(RunUntil([&] { return StatusCode(s) == 3; }, 15s)) << StatusCode(s);
}

TEST_F(MqttExchangeTest, AStatusWithoutACodeOrAFractionNeverReadsInOrder) {
  // Given a station in order, statuses published by mosquitto_pub should reach the PLC
  // as: -47 and -48 (whose 50 + status would be 3 and 2) station error 50 with the
  // status on the error line, 1.4 (which would round to 1) a failed request, 4; a plain
  // 1, or 1.0, in order again.
  StartRuntime();
  PublishStation("M1_StampInspection_1", 7);
  Station& s = AddStation(1);
  ASSERT_TRUE(RunUntil([&] { return StatusCode(s) == 3; }, 10s)) << StatusCode(s);
  static const struct {
    const char* payload;
    double code;
    const char* error_line;  // the error line's input afterwards; null: not checked
  } steps[] = {
      {"-47", 50, "$$$@Varkelon.Status.NoCode$$$ -47"}, {"1", 3, nullptr},
      {"-48", 50, "$$$@Varkelon.Status.NoCode$$$ -48"}, {"1.0", 3, nullptr},
      {"1.4", 4, "$$$@RazoZovuriviz.Status.20$$$"},     {"1", 3, nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.payload);
    ASSERT_EQ(0, MosquittoPub(broker, {"-r", "-t", "varkelon/M1_StampInspection_1/Status", "-m",
                                       step.payload})
                     .exit_code);
    ASSERT_TRUE(RunUntil([&] { return StatusCode(s) == step.code; }, 10s)) << StatusCode(s);
    if (step.error_line != nullptr) {
      EXPECT_EQ(step.error_line, s.stamp->InterfaceState.ErrorLineInput);
    }
  }
}

TEST_F(MqttExchangeTest, TenSilentStationsAmongAHundredCostTheOthersNoTime) {
  // Given 100 stations of which only 90 are played by the simulator, the 90 should
  // be in order and the 10 at status code 50, and no tick of any station should
  // take a second.
  StartRuntime();
  std::vector<std::string> args = {"--settings", SettingsFile(), "--interval", "1"};
  for (int i = 1; i <= 90; ++i) {
    args.push_back("--station");
    args.push_back("M1:" + std::to_string(i));
  }
  TempDir out;
  ChildProcess simulator(kStationSim, args, out);
  for (int16_t i = 1; i <= 100; ++i) AddStation(i);
  auto settled = [&] {
    for (size_t i = 0; i < stations.size(); ++i) {
      if (StatusCode(*stations[i]) != (i < 90 ? 3 : 50)) return false;
    }
    return true;
  };
  ASSERT_TRUE(RunUntil(settled, 30s)) << simulator.Err();
  for (auto& s : stations) s->surface->ClearTicks();
  auto watched = Clock::now();
  RunUntil([] { return false; }, 3s);
  auto seconds = std::chrono::duration<double>(Clock::now() - watched).count();
  std::chrono::steady_clock::duration longest{};
  for (auto& s : stations) {
    EXPECT_GE(s->surface->ticks().size(), static_cast<size_t>(seconds) - 1) << s->names.station;
    for (auto tick : s->surface->ticks()) longest = std::max(longest, tick);
  }
  EXPECT_LT(longest, 1s) << std::chrono::duration<double>(longest).count() << " s";
  RecordProperty(
      "longest_tick_us",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(longest).count()));
  EXPECT_TRUE(settled());
}

}  // namespace
}  // namespace vk::test
