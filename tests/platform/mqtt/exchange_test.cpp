// Stamps exchanging over a real broker: records from the wire to the PLC and back,
// the station's status in the PLC, the recovery after the broker was killed.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "exchange_fixture.h"
#include "platform/mqtt/mqtt_server.h"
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

/// The reports with error `number`.
std::vector<Report> ReportsOf(const std::vector<Report>& reports, double number) {
  std::vector<Report> out;
  for (const Report& r : reports) {
    if (r.number == number) out.push_back(r);
  }
  return out;
}

TEST_F(MqttExchangeTest, ARefusedPayloadIsReportedOnceBesideTheTransferFault) {
  // Given a station in order, a record that is not an array of numbers should bring
  // the transfer fault (status code 5) and one report of error 1104 naming the topic,
  // the fault and the payload, also as one alarm under the station; the full
  // transfers after the test waits read the same message again and report nothing
  // more; another refused message is reported again; a good record ends the fault.
  StartRuntime();
  std::vector<Report> reports;
  runtime->ReportToEvents([&] { return std::make_unique<FakeSink>(&reports); });
  PublishStation("M1_StampInspection_1", 7);
  Station& s = AddStation(1);
  runtime->Watch({"M1", 1, 0}, *s.stamp);
  ASSERT_TRUE(RunUntil([&] { return StatusCode(s) == 3; }, 10s)) << StatusCode(s);
  const std::string topic = "varkelon/M1_StampInspection_1/Data_ToPlc";
  ASSERT_EQ(0, MosquittoPub(broker, {"-t", topic, "-m", "[8,1,\"x\"]", "-r"}).exit_code);
  ASSERT_TRUE(RunUntil([&] { return StatusCode(s) == 5; }, 5s)) << StatusCode(s);
  size_t full_transfers = LogLines(dir, "DataOrvitoPLC Init Data");
  ASSERT_TRUE(RunUntil(
      [&] { return LogLines(dir, "DataOrvitoPLC Init Data") >= full_transfers + 2; }, 10s));
  std::vector<Report> refused = ReportsOf(reports, 1104);
  ASSERT_EQ(1u, refused.size()) << ::testing::PrintToString(reports.size());
  EXPECT_EQ("MQTT: the payload on " + topic +
                " is refused: element 2 is a string, not a number (payload \"[8,1,\\\"x\\\"]\")",
            refused[0].description);
  EXPECT_EQ("MQTT", refused[0].source);
  EXPECT_NE(std::string::npos,
            refused[0].text.find("MQTT.ReadWithTimeout M1_StampInspection_1\\Data_ToPlc"))
      << refused[0].text;
  size_t alarms = 0;
  for (const runtime::Alarm* alarm : runtime->alarms().History()) {
    if (alarm->kind != runtime::AlarmKind::RunTime || alarm->number != 1104) continue;
    ++alarms;
    EXPECT_EQ("M1:1", alarm->station);
    EXPECT_EQ(refused[0].description, alarm->description);
    EXPECT_EQ(1u, alarm->count);
  }
  EXPECT_EQ(1u, alarms);
  EXPECT_NE(std::string::npos, s.stamp->InterfaceState.ErrorLineInput.find(
                                   "DataOrvitoPLC  Data M1_StampInspection_1\\Data_ToPlc 49"))
      << s.stamp->InterfaceState.ErrorLineInput;

  ASSERT_EQ(0, MosquittoPub(broker, {"-t", topic, "-m", "{}", "-r"}).exit_code);
  ASSERT_TRUE(RunUntil([&] { return ReportsOf(reports, 1104).size() == 2; }, 10s));
  ASSERT_EQ(0, MosquittoPub(broker, {"-t", topic, "-m", Record(50, 9), "-r"}).exit_code);
  ASSERT_TRUE(RunUntil([&] { return StatusCode(s) == 3; }, 10s)) << StatusCode(s);
  EXPECT_EQ(9, runtime->world().PlcValue(s.names.data_zs).NumberAt(0));
  EXPECT_EQ(2u, ReportsOf(reports, 1104).size());
}

TEST_F(MqttExchangeTest, AStationThatNeverDeclaredItsFromPlcArraysIsToldWhatToDo) {
  // Given a station that publishes its status and records but never declared its
  // FromPlc arrays, the control should stay in its transfer fault with its own error
  // line, and the error report should say once, however many test waits pass, that
  // the broker holds no retained message on Data_FromPlc and the station must declare
  // it; once declared, the station should come into order with no further report.
  StartRuntime();
  std::vector<Report> reports;
  runtime->ReportToEvents([&] { return std::make_unique<FakeSink>(&reports); });
  const std::string base = "varkelon/M1_StampInspection_1/";
  for (const auto& [channel, payload] : {std::pair<std::string, std::string>{"Status", "1"},
                                         {"Data_ToPlc", Record(50, 4)},
                                         {"Handshake_ToPlc", Record(10, 4)}}) {
    ASSERT_EQ(0, MosquittoPub(broker, {"-t", base + channel, "-m", payload, "-r"}).exit_code);
  }
  Station& s = AddStation(1);
  ASSERT_TRUE(RunUntil([&] { return StatusCode(s) == 5; }, 10s)) << StatusCode(s);
  size_t full_transfers = LogLines(dir, "DataOrvitoPLC Init Data");
  ASSERT_TRUE(RunUntil(
      [&] { return LogLines(dir, "DataOrvitoPLC Init Data") >= full_transfers + 2; }, 10s));
  EXPECT_NE(std::string::npos, s.stamp->InterfaceState.ErrorLineInput.find(
                                   "DataOrvitoPLC read Data M1_StampInspection_1\\Data_FromPlc 49"))
      << s.stamp->InterfaceState.ErrorLineInput;
  std::vector<Report> missing = ReportsOf(reports, 1103);
  ASSERT_EQ(1u, missing.size());
  EXPECT_EQ(0u, missing[0].description.find("MQTT: nothing received on " + base +
                                            "Data_FromPlc: the broker holds no retained message "
                                            "there: the station must declare it"))
      << missing[0].description;
  // Hand first: the transfer reads Data first and stops at its fault.
  ASSERT_EQ(0, MosquittoPub(broker, {"-t", base + "Handshake_FromPlc", "-m", Record(10, 0), "-r"})
                   .exit_code);
  ASSERT_EQ(
      0, MosquittoPub(broker, {"-t", base + "Data_FromPlc", "-m", Record(50, 0), "-r"}).exit_code);
  ASSERT_TRUE(RunUntil([&] { return StatusCode(s) == 3; }, 10s)) << StatusCode(s);
  EXPECT_EQ(1u, ReportsOf(reports, 1103).size());
}

/// The simulator's arguments for stations M1:1 to M1:`count`, a record every
/// `interval` seconds.
std::vector<std::string> SimulatorArgs(const std::string& settings, int count,
                                       const std::string& interval = "1") {
  std::vector<std::string> args = {"--settings", settings, "--interval", interval};
  for (int i = 1; i <= count; ++i) {
    args.push_back("--station");
    args.push_back("M1:" + std::to_string(i));
  }
  return args;
}

TEST_F(MqttExchangeTest, AFrozenBrokerCostsOneTimeOutAndEveryStationSeesItWithinTwoTicks) {
  // Given 30 stations in order and the PLC program sending each a record every
  // second, a broker stopped with SIGSTOP should make every station leave status
  // code 3 within two of its own ticks; one tick in all should wait for the broker
  // (its time-out, 1 s), no tick twice that; once the broker runs again, every
  // station should come back to 3.
  constexpr int kStations = 30;
  StartRuntime();
  TempDir out;
  ChildProcess simulator(kStationSim, SimulatorArgs(SettingsFile(), kStations), out);
  for (int16_t i = 1; i <= kStations; ++i) AddStation(i);
  auto all = [&](double code) {
    return std::all_of(stations.begin(), stations.end(),
                       [&](const auto& s) { return StatusCode(*s) == code; });
  };
  ASSERT_TRUE(RunUntil([&] { return all(3); }, 30s)) << simulator.Err();
  std::vector<int> ticks_until_left(kStations, 0);
  std::vector<bool> left(kStations, false);
  for (int i = 0; i < kStations; ++i) {
    stations[i]->surface->ClearTicks();
    stations[i]->surface->AfterTick([&, i] {
      if (left[i]) return;
      ++ticks_until_left[i];
      left[i] = StatusCode(*stations[i]) != 3;
    });
  }
  broker.Pause();
  bool all_left = RunUntil(
      [&] { return std::all_of(left.begin(), left.end(), [](bool b) { return b; }); }, 30s);
  broker.Resume();
  ASSERT_TRUE(all_left);
  int waited = 0;
  for (int i = 0; i < kStations; ++i) {
    EXPECT_LE(ticks_until_left[i], 2) << stations[i]->names.station;
    for (auto tick : stations[i]->surface->ticks()) {
      if (tick >= 500ms) ++waited;
      EXPECT_LT(tick, 2s) << stations[i]->names.station;
    }
  }
  EXPECT_EQ(1, waited) << "ticks that waited for the broker";
  ASSERT_TRUE(RunUntil([&] { return all(3); }, 30s));
}

TEST_F(MqttExchangeTest, TheBrokerAlarmRisesWhenTheThirdConnectionIsLostAndClearsWhenItIsBack) {
  // Given three broker connections up and a station in order on the first, a client that
  // takes over the third's client id (the broker then drops ours, and the client leaves
  // at once) should raise the broker alarm from that connection's own event, while the
  // third is down and no call has failed, and clear it as soon as the third is back,
  // while the station stays in order.
  StartRuntime("Connections=3\r\n");
  PublishStation("M1_StampInspection_1", 7);
  Station& s = AddStation(1);
  mqtt::MqttServer& server = *runtime->mqtt();
  ASSERT_EQ(3u, server.connections());
  mqtt::MqttLink& third = *server.Link(3);
  ASSERT_TRUE(RunUntil([&] { return StatusCode(s) == 3 && third.up(); }, 10s)) << StatusCode(s);
  ASSERT_EQ(nullptr, runtime->alarms().FindActive(runtime::AlarmKind::Connection, "", "broker"));

  struct Seen : runtime::AlarmList::Listener {
    mqtt::MqttLink* third;
    std::vector<std::string> changes;  // "raised, third down", ...
    void AlarmChanged(const runtime::Alarm& alarm, runtime::AlarmList::Change change) override {
      if (alarm.cause != "broker") return;
      using Change = runtime::AlarmList::Change;
      if (change != Change::Raised && change != Change::Cleared) return;
      changes.push_back(std::string(change == Change::Raised ? "raised" : "cleared") +
                        (third->up() ? ", third up" : ", third down") + ": " + alarm.description);
    }
  } seen;
  seen.third = &third;
  runtime->alarms().AddListener(&seen);
  ASSERT_EQ(
      0, MosquittoPub(broker, {"-i", third.config().client_id, "-t", "varkelon/other", "-m", "1"})
             .exit_code);
  ASSERT_TRUE(RunUntil([&] { return seen.changes.size() >= 2; }, 10s))
      << ::testing::PrintToString(seen.changes);
  runtime->alarms().RemoveListener(&seen);
  const std::string where = "127.0.0.1:" + broker.Port();
  ASSERT_EQ(2u, seen.changes.size()) << ::testing::PrintToString(seen.changes);
  EXPECT_EQ(0u,
            seen.changes[0].rfind(
                "raised, third down: MQTT: connection 3: connection to " + where + " lost: ", 0))
      << seen.changes[0];
  EXPECT_EQ(0u, seen.changes[1].rfind("cleared, third up", 0)) << seen.changes[1];
  EXPECT_EQ(3, StatusCode(s));
}

/// The counter (element 0) of every station's retained Data_ToPlc, by station.
std::map<std::string, int> RetainedCounters(const Broker& broker) {
  ToolRun run = RunTool("/usr/bin/mosquitto_sub",
                        {"-h", "127.0.0.1", "-p", broker.Port(), "-t", "varkelon/+/Data_ToPlc",
                         "-v", "--retained-only", "-W", "3"},
                        std::chrono::seconds(15));
  std::map<std::string, int> counters;
  std::istringstream in(run.out);
  std::string topic, payload;
  while (in >> topic >> payload) {
    size_t first = topic.find('/') + 1;
    counters[topic.substr(first, topic.rfind('/') - first)] = std::stoi(payload.substr(1));
  }
  return counters;
}

TEST_F(MqttExchangeTest, AThousandStationsPublishingInStepLoseNoRecordOnABrokersDefaults) {
  // Given 1,000 stations of one simulator publishing their records in step (2,000
  // messages at once, twice mosquitto's default queue of a client) on a broker with
  // its default limits, the host with its default connections should take every
  // station's last record into the PLC, and the broker should drop nothing.
  constexpr int kStations = 1000;
  rlimit limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  if (limit.rlim_cur < 8192 && limit.rlim_max >= 8192) {
    limit.rlim_cur = 8192;  // the broker inherits it
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  }
  broker.Stop();
  ASSERT_TRUE(broker.Start()) << broker.Log();
  StartRuntime();
  TempDir out;
  ChildProcess simulator(kStationSim, SimulatorArgs(SettingsFile(), kStations, "2"), out);
  for (int16_t i = 1; i <= kStations; ++i) AddStation(i);
  auto in_order = [&] {
    return std::count_if(stations.begin(), stations.end(),
                         [&](const auto& s) { return StatusCode(*s) == 3; });
  };
  ASSERT_TRUE(RunUntil([&] { return in_order() == kStations; }, 90s)) << in_order() << " in order\n"
                                                                      << simulator.Err();
  RunUntil([] { return false; }, 7s);  // a few rounds of records in step
  simulator.Signal(SIGSTOP);           // no record after this
  std::map<std::string, int> last = RetainedCounters(broker);
  ASSERT_EQ(static_cast<size_t>(kStations), last.size());
  auto missing = [&] {
    int n = 0;
    for (const auto& s : stations) {
      if (runtime->world().PlcValue(s->names.data_zs).NumberAt(0) != last[s->names.station]) ++n;
    }
    return n;
  };
  EXPECT_TRUE(RunUntil([&] { return missing() == 0; }, 20s)) << missing() << " stations";
  simulator.Signal(SIGCONT);
  EXPECT_EQ(kStations, in_order());
  EXPECT_EQ(std::string::npos, broker.Log().find("Outgoing messages are being dropped"));
  EXPECT_EQ(10u, runtime->mqtt()->connections());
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
