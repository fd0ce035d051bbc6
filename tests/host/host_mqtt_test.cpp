// varkelon-host and varkelon-station-sim run as programs on a real broker.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/mqtt/broker.h"
#include "test.h"

namespace vk::test {
namespace {

using namespace std::chrono_literals;

const std::string kHost = VARKELON_BIN_DIR "/varkelon-host";
const std::string kStationSim = VARKELON_BIN_DIR "/varkelon-station-sim";
const std::string kSecret = "Pa55-for-the-line";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

/// A settings file for the host and the simulator on `broker`, plus `more` lines.
std::string Settings(const TempDir& dir, const Broker& broker, const std::string& more = "") {
  std::string file = dir.File("host.ini");
  WriteFile(file, "[General]\r\nLogfilePath=" + dir.path.string() +
                      "\r\nLogfileLevel=3\r\nTimerTimeOut=1\r\nTimerTestConnection=1\r\n"
                      "[Backends]\r\nServer=mqtt\r\n[Mqtt]\r\nHost=127.0.0.1\r\nPort=" +
                      broker.Port() + "\r\n" + more);
  return file;
}

TEST(HostOnMqttTest, HostAndStationSimulatorExchangeThroughABrokerWithALogin) {
  // Given a broker that wants a login, the station simulator and the host on it
  // with --trace, the station's records should reach the PLC, the PLC's records the
  // broker, status 3 the PLC, and the password should show nowhere.
  TempDir dir;
  WriteFile(dir.File("password.txt"), kSecret + "\n");
  ToolRun passwd =
      RunTool("/usr/bin/mosquitto_passwd", {"-b", "-c", dir.File("passwords"), "line2", kSecret});
  ASSERT_EQ(0, passwd.exit_code) << passwd.err;
  BrokerOptions options;
  options.allow_anonymous = false;
  options.listener_lines = {"password_file " + dir.File("passwords")};
  Broker broker(options);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  std::string settings = Settings(dir, broker, "Username=line2\r\nPasswordFile=password.txt\r\n");
  TempDir sim_out, host_out;
  ChildProcess simulator(kStationSim,
                         {"--settings", settings, "--station", "M1:1", "--interval", "1"}, sim_out);
  ChildProcess host(
      kHost, {"--settings", settings, "--station", "M1:1", "--run-for", "7", "--trace"}, host_out);
  ASSERT_EQ(0, host.Wait(30s)) << host.Err();
  simulator.Signal(SIGTERM);
  EXPECT_EQ(0, simulator.Wait(10s)) << simulator.Err();
  std::string out = host.Out();
  EXPECT_TRUE(Contains(host.Err(), "MQTT: connected to 127.0.0.1:" + broker.Port())) << host.Err();
  EXPECT_TRUE(Contains(out, "PLC write Ch1.M1_T_bstampin<.mM1_bsi_zustand1> = 3")) << out;
  std::string record = LastPlcWrite(out, "Ch1.M1_T_bstampin<.mM1_bsi_datazs1>");
  EXPECT_EQ(0u, record.find("{")) << out;
  EXPECT_NE(0u, record.find("{0,")) << record;
  EXPECT_TRUE(Contains(out, "Server write M1_StampInspection_1\\Data_FromPlc = {")) << out;
  EXPECT_TRUE(Contains(simulator.Out(), "[M1_StampInspection_1] received Data_FromPlc ["))
      << simulator.Out();
  for (const std::string& text : {out, host.Err(), simulator.Out(), simulator.Err(),
                                  ReadFile(dir.File("Varkelon-M1_1.log"))}) {
    EXPECT_FALSE(Contains(text, kSecret));
  }
}

TEST(HostOnMqttTest, WithoutABrokerTheHostTellsOnceAndRunsOnWithStatusFour) {
  // Given no broker on the port, the host should tell it in one line, keep running
  // and keep status code 4 in the PLC, and end with exit 0.
  TempDir dir;
  BrokerOptions options;
  options.port = FreeLoopbackPort();
  Broker nobody(options);  // never started
  TempDir out;
  ChildProcess host(
      kHost,
      {"--settings", Settings(dir, nobody), "--station", "M1:1", "--run-for", "4", "--trace"}, out);
  ASSERT_EQ(0, host.Wait(30s)) << host.Err();
  std::string err = host.Err();
  std::string line =
      "MQTT: cannot connect to 127.0.0.1:" + nobody.Port() + ": Connection refused; retrying\n";
  EXPECT_TRUE(Contains(err, line)) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
  EXPECT_TRUE(Contains(host.Out(), "PLC write Ch1.M1_T_bstampin<.mM1_bsi_zustand1> = 4"))
      << host.Out();
}

TEST(HostOnMqttTest, MalformedSettingsEndTheStartWithOneLine) {
  // Given a [Mqtt] value nothing could work with, both programs should exit 2 with
  // one line naming it, before they connect anywhere.
  TempDir dir;
  WriteFile(dir.File("bad.ini"), "[Mqtt]\r\nPort=eighteen\r\n");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {kHost, {"--settings", dir.File("bad.ini"), "--server", "mqtt"}, "varkelon-host: "},
      {kStationSim, {"--settings", dir.File("bad.ini")}, "varkelon-station-sim: "},
  };
  for (const Case& c : cases) {
    TempDir out;
    ChildProcess p(c.program, c.args, out);
    ASSERT_EQ(2, p.Wait(10s)) << p.Err();
    EXPECT_EQ(c.err + "[Mqtt] Port is 'eighteen': it takes 1 to 65535\n", p.Err());
  }
}

TEST(HostOnMqttTest, StationSimulatorSpeaksTheMappingOnTheWire) {
  // Given the simulator for one station, mosquitto_sub should see its retained status
  // 1, records with a rising counter in element 0, and its declared FromPlc arrays;
  // a record published to it should be printed; on SIGTERM its status should be 0.
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  TempDir dir, out;
  ChildProcess simulator(kStationSim,
                         {"--settings", Settings(dir, broker), "--station", "M2_StampInspection_4",
                          "--interval", "0.2"},
                         out);
  const std::string base = "varkelon/M2_StampInspection_4/";
  ToolRun records = MosquittoSub(broker, base + "Data_ToPlc", 3, 10);
  std::vector<int> counters;
  for (size_t at = 0; at < records.out.size(); at = records.out.find('\n', at) + 1) {
    counters.push_back(std::stoi(records.out.substr(at + 1)));
    EXPECT_EQ(std::string::npos, records.out.substr(at, records.out.find('\n', at) - at).find(' '));
  }
  ASSERT_EQ(3u, counters.size()) << records.out;
  EXPECT_LT(counters[0], counters[1]);
  EXPECT_LT(counters[1], counters[2]);
  EXPECT_EQ("1\n", MosquittoSub(broker, base + "Status", 1, 5).out);
  ToolRun hand = MosquittoSub(broker, base + "Handshake_ToPlc", 1, 5);
  EXPECT_EQ(10, std::count(hand.out.begin(), hand.out.end(), ',') + 1) << hand.out;
  ToolRun declared = MosquittoSub(broker, base + "Handshake_FromPlc", 1, 5);
  EXPECT_EQ("[0,0,0,0,0,0,0,0,0,0]\n", declared.out);
  ASSERT_EQ(0, MosquittoPub(broker, {"-t", base + "Data_FromPlc", "-m", "[42,1,2]"}).exit_code);
  EXPECT_TRUE(simulator.WaitForOutput("[M2_StampInspection_4] received Data_FromPlc [42,1,2]", 5s))
      << simulator.Out();
  simulator.Signal(SIGTERM);
  EXPECT_EQ(0, simulator.Wait(10s));
  EXPECT_EQ("0\n", MosquittoSub(broker, base + "Status", 1, 5).out);
}

/// The retained state on `topic` as mosquitto_sub shows it: {"online":...,"timestamp":N}.
struct HostState {
  std::string online;  // "true", "false", or "" when nothing is held
  long long timestamp = 0;
};

HostState StateOn(const Broker& broker, const std::string& topic) {
  std::string out = MosquittoSub(broker, topic, 1, 3).out;
  std::smatch m;
  HostState state;
  if (std::regex_match(out, m,
                       std::regex("\\{\"online\":(true|false),\"timestamp\":([0-9]+)\\}\n"))) {
    state.online = m[1];
    state.timestamp = std::stoll(m[2]);
  }
  return state;
}

long long UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(HostOnMqttTest, TheHostsStateIsOnlineWhileItRunsAndOfflineWhenKilledOrStopped) {
  // Given the host with HostId line-7, its retained state on varkelon/host/line-7/STATE
  // should be {"online":true,"timestamp":T} with T the time of its connection; after
  // kill -9 the broker's will should make it {"online":false,"timestamp":T}, the same
  // T; a host started again should be online with a later time, and a clean stop
  // (SIGTERM, which sends no will) should leave it offline too.
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  TempDir dir;
  std::string settings = Settings(dir, broker, "HostId=line-7\r\n");
  const std::string topic = "varkelon/host/line-7/STATE";
  std::vector<HostState> online;
  for (int signal_number : {SIGKILL, SIGTERM}) {
    long long before = UnixMs();
    TempDir out;
    ChildProcess host(kHost, {"--settings", settings, "--station", "M1:1"}, out);
    HostState up;
    ASSERT_TRUE(WaitUntil(
        [&] {
          up = StateOn(broker, topic);
          return up.online == "true" && up.timestamp >= before;
        },
        10000ms))
        << host.Err() << broker.Log();
    EXPECT_LE(up.timestamp, UnixMs());
    host.Signal(signal_number);
    int exit_code = host.Wait(10s);
    if (signal_number == SIGTERM) {
      EXPECT_EQ(0, exit_code) << host.Err();
    }
    HostState down;
    ASSERT_TRUE(WaitUntil(
        [&] {
          down = StateOn(broker, topic);
          return down.online == "false";
        },
        5000ms))
        << broker.Log();
    EXPECT_EQ(up.timestamp, down.timestamp);
    online.push_back(up);
  }
  EXPECT_LT(online[0].timestamp, online[1].timestamp);
  // The second end was a clean disconnect, not the will.
  std::string log = broker.Log();
  EXPECT_NE(std::string::npos, log.find(" disconnected.")) << log;
  // No station's filter covers the state.
  EXPECT_EQ("", MosquittoSub(broker, "varkelon/host/+", 1, 1).out);
}

/// The threads of process `pid` now.
size_t Threads(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  return error ? 0
               : static_cast<size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

TEST(HostOnMqttTest, EveryBrokerConnectionRunsOnTheHostsOwnLoopWithoutAThread) {
  // Given a host on three broker connections, all of them up and a station exchanging,
  // the process should have no more threads than the same host on the simulation: no
  // network thread per connection.
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  TempDir dir;
  std::string settings = Settings(dir, broker, "Connections=3\r\n");
  TempDir plain_dir;  // the other host's logs and locks
  TempDir sim_out, host_out, plain_out;
  ChildProcess simulator(kStationSim, {"--settings", settings, "--station", "M1:1"}, sim_out);
  ChildProcess host(kHost, {"--settings", settings, "--station", "M1:1", "--trace"}, host_out);
  ChildProcess plain(
      kHost, {"--settings", Settings(plain_dir, broker), "--server", "sim", "--station", "M1:1"},
      plain_out);
  const std::string connected = "MQTT: connection 3: connected to 127.0.0.1:" + broker.Port();
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Contains(host.Err(), connected) &&
               Contains(host.Out(), "PLC write Ch1.M1_T_bstampin<.mM1_bsi_zustand1> = 3");
      },
      15000ms))
      << host.Err();
  EXPECT_TRUE(Contains(host.Err(), "MQTT: connected to 127.0.0.1:" + broker.Port())) << host.Err();
  EXPECT_TRUE(Contains(host.Err(), "MQTT: connection 2: connected to")) << host.Err();
  size_t on_mqtt = Threads(host.pid()), on_sim = Threads(plain.pid());
  ASSERT_GT(on_sim, 0u);
  EXPECT_EQ(on_sim, on_mqtt);
  for (ChildProcess* p : {&host, &plain, &simulator}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(0, p->Wait(10s)) << p->Err();
  }
}

/// The simulator's arguments for stations M1:1 to M1:`count`.
std::vector<std::string> StationArgs(const std::string& settings, int count,
                                     std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--settings", settings};
  for (int i = 1; i <= count; ++i) {
    args.push_back("--station");
    args.push_back("M1:" + std::to_string(i));
  }
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

/// The stations whose retained status on the broker is `status`.
std::set<std::string> StationsWithStatus(const Broker& broker, const std::string& status) {
  ToolRun run = RunTool("/usr/bin/mosquitto_sub",
                        {"-h", "127.0.0.1", "-p", broker.Port(), "-t", "varkelon/+/Status", "-v",
                         "--retained-only", "-W", "2"},
                        std::chrono::seconds(10));
  std::set<std::string> stations;
  std::istringstream in(run.out);
  std::string topic, payload;
  while (in >> topic >> payload) {
    if (payload == status) stations.insert(topic);
  }
  return stations;
}

TEST(HostOnMqttTest, StationSimulatorPlaysMoreStationsThanSelectCanWatch) {
  // Given 1,100 stations in one simulator, more than FD_SETSIZE (1,024) sockets, every
  // one should connect on a broker with its defaults and keep its status 1 retained;
  // SIGTERM should leave every status at 0.
  constexpr int kStations = 1100;
  static_assert(kStations > FD_SETSIZE);
  // The broker inherits the limit of open files; the simulator raises its own.
  rlimit limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  if (limit.rlim_cur < 4096 && limit.rlim_max >= 4096) {
    limit.rlim_cur = 4096;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  }
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  TempDir dir, out;
  ChildProcess simulator(kStationSim,
                         StationArgs(Settings(dir, broker), kStations, {"--interval", "5"}), out);
  std::set<std::string> in_order;
  EXPECT_TRUE(WaitUntil(
      [&] {
        in_order = StationsWithStatus(broker, "1");
        return in_order.size() == kStations;
      },
      60000ms))
      << in_order.size() << " of " << kStations << "\n"
      << simulator.Err();
  EXPECT_EQ("", simulator.Err());
  simulator.Signal(SIGTERM);
  EXPECT_EQ(0, simulator.Wait(30s)) << simulator.Err();
  EXPECT_EQ(static_cast<size_t>(kStations), StationsWithStatus(broker, "0").size());
}

TEST(HostOnMqttTest, StationSimulatorSaysOncePerCauseThatStationsCannotConnect) {
  // Given 50 stations and no broker on the port, the simulator should say on standard
  // error, once however many stations and attempts meet it, that they cannot connect
  // and why; a broker that starts there meanwhile should get every station.
  BrokerOptions options;
  options.port = FreeLoopbackPort();
  Broker late(options);
  TempDir dir, out;
  ChildProcess simulator(kStationSim, StationArgs(Settings(dir, late), 50), out);
  ASSERT_TRUE(WaitUntil([&] { return !simulator.Err().empty(); }, 10000ms));
  std::this_thread::sleep_for(2500ms);  // several attempts of every station
  const std::string line = "cannot connect to 127.0.0.1:" + late.Port() +
                           ": Connection refused; retrying (told once for this cause)\n";
  std::string err = simulator.Err();
  EXPECT_NE(std::string::npos, err.find(line)) << err;
  EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
  EXPECT_EQ(0u, err.rfind("varkelon-station-sim: M1_StampInspection_", 0)) << err;
  ASSERT_TRUE(late.Start()) << late.Log();
  std::set<std::string> in_order;
  EXPECT_TRUE(WaitUntil(
      [&] {
        in_order = StationsWithStatus(late, "1");
        return in_order.size() == 50;
      },
      20000ms))
      << in_order.size();
}

TEST(HostOnMqttTest, HelpTextsNameTheMqttBackend) {
  for (const std::string& program : {kHost, kStationSim}) {
    TempDir out;
    ChildProcess p(program, {"--help"}, out);
    ASSERT_EQ(0, p.Wait(10s));
    EXPECT_TRUE(Contains(p.Out(), "[Mqtt]")) << p.Out();
  }
}

}  // namespace
}  // namespace vk::test
