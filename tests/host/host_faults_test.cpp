// varkelon-host between a broker and a PLC nobody here wrote (mosquitto, pymodbus)
// while they fail or a neighbour misbehaves: the heartbeat through a frozen broker,
// another writer of the heartbeat.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/modbus/servers.h"
#include "platform/mqtt/broker.h"
#include "test.h"

namespace vk::test {
namespace {

using namespace std::chrono_literals;

const std::string kHost = VARKELON_BIN_DIR "/varkelon-host";
const std::string kPrefix = "varkelon/M1_StampInspection_1/";

// The registers of M1:1 in the map --write-tag-map writes for it with --heartbeat.
constexpr int kStatus = 0;
constexpr int kDataFromPlcCounter = 2;  // _bsi_datavsauf1
constexpr int kDataFromPlc = 55;        // _bsi_datavs1, 50 registers
constexpr int kHeartbeat = 125;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string Zeros(int count, int first = 0) {
  std::string out = "[" + std::to_string(first);
  for (int i = 1; i < count; ++i) out += ",0";
  return out + "]";
}

/// The host on M1:1 with its PLC on pymodbus (the map with the heartbeat) and its
/// server on a broker where the station is in order with its records declared.
class HostBetweenBrokerAndPlc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker.Start()) << broker.Log();
    ChildProcess writer(
        kHost, {"--station", "M1:1", "--write-tag-map", dir.File("tags.csv"), "--heartbeat"}, dir);
    ASSERT_EQ(0, writer.Wait(30s)) << writer.Err();
    plc = std::make_unique<PymodbusServer>(servers, "{\"units\": {\"1\": {\"holding\": 200}}}");
    ASSERT_NE(0, plc->port());
    for (const auto& [channel, payload] :
         std::vector<std::pair<std::string, std::string>>{{"Status", "1"},
                                                          {"Data_ToPlc", Zeros(50, 1)},
                                                          {"Handshake_ToPlc", Zeros(10, 1)},
                                                          {"Data_FromPlc", Zeros(50)},
                                                          {"Handshake_FromPlc", Zeros(10)}}) {
      ASSERT_EQ(0, MosquittoPub(broker, {"-r", "-t", kPrefix + channel, "-m", payload}).exit_code);
    }
    WriteFile(dir.File("host.ini"),
              "[General]\nLogfilePath=" + dir.path.string() +
                  "\nTimerTimeOut=3\nTimerTestConnection=1\n[Backends]\nServer=mqtt\nPlc=modbus\n"
                  "[Mqtt]\nHost=127.0.0.1\nPort=" +
                  broker.Port() + "\n[Modbus]\nPort=" + std::to_string(plc->port()) +
                  "\nTagMap=tags.csv\nResponseTimeoutMs=300\n");
  }

  void StartHost(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--settings", dir.File("host.ini"), "--station",
                                     "M1:1",       "--run-for",          "60"};
    args.insert(args.end(), more.begin(), more.end());
    host = std::make_unique<ChildProcess>(kHost, args, out);
    RawClient raw(plc->port());
    ASSERT_TRUE(WaitUntil([&] { return raw.Read(kStatus, 1)[0] == 3; }, 20000ms)) << host->Err();
  }

  void TearDown() override {
    broker.Resume();
    if (host) {
      host->Signal(SIGTERM);
      EXPECT_EQ(0, host->Wait(30s)) << host->Err();
    }
  }

  /// When the heartbeat changed while it was read for `ms`, in ms from the start.
  std::vector<double> BeatChanges(double ms) {
    RawClient raw(plc->port());
    std::vector<double> changes;
    auto start = std::chrono::steady_clock::now();
    uint16_t last = raw.Read(kHeartbeat, 1)[0];
    while (MsSince(start) < ms) {
      std::this_thread::sleep_for(50ms);
      uint16_t now = raw.Read(kHeartbeat, 1)[0];
      if (now != last) changes.push_back(MsSince(start));
      last = now;
    }
    return changes;
  }

  TempDir dir, servers, out;
  Broker broker;
  std::unique_ptr<PymodbusServer> plc;
  std::unique_ptr<ChildProcess> host;
};

TEST_F(HostBetweenBrokerAndPlc, TheHeartbeatKeepsItsBeatWhileAWriteWaitsForAFrozenBroker) {
  // Given the station in order and the broker frozen, a new record of the PLC makes the
  // host write it and wait its time-out of 3 s for the broker: the heartbeat should
  // still change at least every 1.5 s all the while.
  StartHost();
  broker.Pause();
  RawClient raw(plc->port());
  std::vector<uint16_t> record(50, 0);
  record[0] = 7;
  raw.Write(kDataFromPlc, record);
  raw.Write(kDataFromPlcCounter, {7});
  std::vector<double> changes = BeatChanges(5000);
  double longest = 0, before = 0;
  for (double t : changes) longest = std::max(longest, t - before), before = t;
  longest = std::max(longest, 5000 - before);
  EXPECT_LE(longest, 1500) << changes.size() << " changes";
  broker.Resume();
  // The write did wait for the broker: the host says it gave up on it.
  EXPECT_TRUE(WaitUntil([&] { return Contains(host->Err(), "is not answering"); }, 10000ms))
      << host->Err();
}

TEST_F(HostBetweenBrokerAndPlc, AnotherWriterOfTheHeartbeatIsNoticedAndAlarmed) {
  // Given the host beating, another client that writes the heartbeat register (a second
  // host, a test tool) should raise the alarm that names the register; once it stops
  // and the register holds the host's own beat again, the alarm clears.
  StartHost({"--events", dir.File("events.csv")});
  RawClient rival(plc->port());
  auto started = std::chrono::steady_clock::now();
  while (MsSince(started) < 4000) {
    rival.Write(kHeartbeat, {4242});
    std::this_thread::sleep_for(20ms);
  }
  const auto events = [&] { return ReadFile(dir.File("events.csv")); };
  ASSERT_TRUE(WaitUntil([&] { return Contains(events(), "Ch1.Varkelon_heartbeat"); }, 5000ms))
      << events() << host->Err();
  EXPECT_TRUE(Contains(events(), "4242")) << events();
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::string e = events();
        return std::count(e.begin(), e.end(), '\n') >= 3 && Contains(e, "cleared");
      },
      10000ms))
      << events();
}

}  // namespace
}  // namespace vk::test
