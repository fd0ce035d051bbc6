// The service's metrics with the communication server on a real broker.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "child_process.h"
#include "curl.h"
#include "platform/mqtt/broker.h"
#include "test.h"

namespace vk::test {
namespace {

using namespace std::chrono_literals;

const std::string kHost = VARKELON_BIN_DIR "/varkelon-host";
const std::string kStationSim = VARKELON_BIN_DIR "/varkelon-station-sim";
const char kStation[] = "M1_StampInspection_1";

TEST(ServiceOnMqttTest, MetricsCountTheTransfersThroughTheBroker) {
  // Given the station simulator and the host on a broker, /metrics should count the
  // station's records written to the PLC and the PLC's records delivered to the
  // broker, and /health should answer 200 once the station is in order.
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  TempDir dir, sim_out, host_out;
  const std::string settings = dir.File("host.ini");
  WriteFile(settings, "[General]\r\nLogfilePath=" + dir.path.string() +
                          "\r\nTimerTimeOut=1\r\n[Backends]\r\nServer=mqtt\r\n[Mqtt]\r\n"
                          "Host=127.0.0.1\r\nPort=" +
                          broker.Port() + "\r\n");
  ChildProcess simulator(kStationSim,
                         {"--settings", settings, "--station", "M1:1", "--interval", "1"}, sim_out);
  ChildProcess host(kHost, {"--settings", settings, "--station", "M1:1", "--http", "127.0.0.1:0"},
                    host_out);
  const std::string url = WaitForUrl(host);
  ASSERT_FALSE(url.empty()) << host.Err();
  HttpAnswer metrics = GetUntil(
      url + "metrics",
      [](const HttpAnswer& m) {
        return Sample(m.body, "varkelon_transfers_to_plc_total", kStation) >= 3 &&
               Sample(m.body, "varkelon_transfers_from_plc_total", kStation) >= 1;
      },
      std::chrono::steady_clock::now() + 40s);
  EXPECT_GE(Sample(metrics.body, "varkelon_transfers_to_plc_total", kStation), 3) << metrics.body;
  EXPECT_GE(Sample(metrics.body, "varkelon_transfers_from_plc_total", kStation), 1);
  EXPECT_EQ(1, Sample(metrics.body, "varkelon_station_connected", kStation));
  EXPECT_EQ(200, Get(url + "health").status);
  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait(30s)) << host.Err();
  simulator.Signal(SIGTERM);
  EXPECT_EQ(0, simulator.Wait(10s)) << simulator.Err();
}

}  // namespace
}  // namespace vk::test
