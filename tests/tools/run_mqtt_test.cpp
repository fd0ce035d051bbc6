// The run scripts: private peers (broker, station simulator, PLC simulator) and the
// host, all stopped by one Ctrl-C.

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "test.h"

namespace vk::test {
namespace {

using namespace std::chrono_literals;

/// Runs a run script in a process group of its own (as a terminal runs it) for
/// station M1:1, waits until the host has the station in order and the simulated
/// station has a record from the PLC, then sends SIGINT to the group: the script should
/// end with none of the processes its first output line names left running, and the
/// station should have written status 0 on the way out.
void RunsUntilInOrderAndCtrlCStopsAll(const char* script_name, const std::string& peers,
                                      const std::string& plc = "") {
  TempDir out;
  ChildProcess script("/usr/bin/setsid",
                      {std::string(VARKELON_SOURCE_DIR "/tools/") + script_name, VARKELON_BIN_DIR,
                       "--station", "M1:1", "--trace"},
                      out, {"DISPLAY=", "WAYLAND_DISPLAY=", "PLC=" + plc});
  ASSERT_TRUE(script.started());
  ASSERT_TRUE(script.WaitForOutput("PLC write Ch1.M1_T_bstampin<.mM1_bsi_zustand1> = 3", 20s))
      << script.Out() << script.Err();
  EXPECT_TRUE(
      script.WaitForOutput("station-sim: [M1_StampInspection_1] received Data_FromPlc", 10s))
      << script.Out();
  std::string text = script.Out();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(peers))) << text;
  std::vector<pid_t> pids;
  for (size_t i = 1; i < m.size(); ++i) pids.push_back(std::stoi(m[i]));
  ::kill(-script.pid(), SIGINT);
  EXPECT_NE(-1, script.Wait(15s)) << script.Err();
  for (pid_t pid : pids) EXPECT_NE(0, ::kill(pid, 0)) << "process " << pid << " still runs";
  EXPECT_TRUE(script.WaitForOutput("PLC write Ch1.M1_T_bstampin<.mM1_bsi_zustand1> = 0", 1s));
}

TEST(RunMqttTest, RunsBrokerSimulatorAndHostTogetherAndCtrlCStopsThemAll) {
  // Given make run-mqtt's script: broker and station simulator, the PLC simulated.
  RunsUntilInOrderAndCtrlCStopsAll("run-mqtt.sh",
                                   "mosquitto on 127\\.0\\.0\\.1:[0-9]+ \\(pid ([0-9]+)\\), "
                                   "station simulator \\(pid ([0-9]+)\\)");
}

TEST(RunMqttTest, RunsTheWholeLineOnBothRealProtocols) {
  // Given make run-line's script: broker, station simulator and PLC simulator, the host
  // on MQTT and the PLC's protocol between them: Modbus by default, OPC UA with PLC=opcua.
  for (const char* plc : {"", "modbus", "opcua"}) {
    SCOPED_TRACE(plc);
    const std::string shown = *plc == '\0' ? "modbus" : plc;
    RunsUntilInOrderAndCtrlCStopsAll(
        "run-line.sh",
        "mosquitto on 127\\.0\\.0\\.1:[0-9]+ \\(pid ([0-9]+)\\), varkelon-plc-sim \\(" + shown +
            "\\) on 127\\.0\\.0\\.1:[0-9]+ \\(pid ([0-9]+)\\), station simulator \\(pid "
            "([0-9]+)\\)",
        plc);
  }
}

}  // namespace
}  // namespace vk::test
