// make run-mqtt's script: a private broker, the station simulator and the host, all
// stopped by one Ctrl-C.

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>
#include <string>

#include "apps/child_process.h"
#include "test.h"

namespace vk::test {
namespace {

using namespace std::chrono_literals;

TEST(RunMqttTest, RunsBrokerSimulatorAndHostTogetherAndCtrlCStopsThemAll) {
  // Given the script in a process group of its own (as a terminal runs it), the host
  // should reach status 3 with the simulated station over the private broker, and a
  // SIGINT to the group should end the script with nothing of it left running.
  TempDir out;
  ChildProcess script(
      "/usr/bin/setsid",
      {VARKELON_SOURCE_DIR "/tools/run-mqtt.sh", VARKELON_BIN_DIR, "--station", "M1:1", "--trace"},
      out, {"DISPLAY=", "WAYLAND_DISPLAY="});
  ASSERT_TRUE(script.started());
  ASSERT_TRUE(script.WaitForOutput("PLC write Ch1.M1_T_bstampin<.mM1_bsi_zustand1> = 3", 20s))
      << script.Out() << script.Err();
  EXPECT_TRUE(
      script.WaitForOutput("station-sim: [M1_StampInspection_1] received Data_FromPlc", 10s))
      << script.Out();
  std::smatch m;
  std::string text = script.Out();
  ASSERT_TRUE(
      std::regex_search(text, m,
                        std::regex("mosquitto on 127\\.0\\.0\\.1:[0-9]+ \\(pid ([0-9]+)\\), "
                                   "station simulator \\(pid ([0-9]+)\\)")))
      << text;
  pid_t broker = std::stoi(m[1]), simulator = std::stoi(m[2]);
  ::kill(-script.pid(), SIGINT);
  EXPECT_NE(-1, script.Wait(15s)) << script.Err();
  EXPECT_NE(0, ::kill(broker, 0)) << "the broker still runs";
  EXPECT_NE(0, ::kill(simulator, 0)) << "the simulator still runs";
  EXPECT_TRUE(script.WaitForOutput("PLC write Ch1.M1_T_bstampin<.mM1_bsi_zustand1> = 0", 1s));
}

}  // namespace
}  // namespace vk::test
