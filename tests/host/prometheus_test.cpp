// The alert rules and the Grafana dashboard the package ships, checked by Debian's
// promtool on series of our own, and their queries against what a running host serves.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "curl.h"
#include "platform/mqtt/broker.h"
#include "test.h"

namespace vk::test {
namespace {

using namespace std::chrono_literals;

const std::string kHost = VARKELON_BIN_DIR "/varkelon-host";
const std::string kRules = VARKELON_SOURCE_DIR "/packaging/prometheus/varkelon-alerts.yml";
const std::string kDashboard = VARKELON_SOURCE_DIR "/packaging/grafana/varkelon-plant.json";
const std::string kPrometheusTests = VARKELON_TESTS_DIR "/host/prometheus/";

/// A tool's run, its standard output and error together.
ToolRun Tool(const std::string& program, const std::vector<std::string>& args) {
  ToolRun run = RunTool(program, args, 60s);
  run.out += run.err;
  return run;
}

TEST(PrometheusTest, AlertRulesPassPromtoolsCheckAndItsTestsOnOurSeries) {
  // Given the shipped rules, promtool should find them sound and every test of
  // tests/host/prometheus/alerts-test.yml should pass (each alert firing where its
  // condition lasts, none where it is brief).
  ToolRun check = Tool("/usr/bin/promtool", {"check", "rules", kRules});
  EXPECT_EQ(0, check.exit_code) << check.out;
  EXPECT_NE(std::string::npos, check.out.find("SUCCESS: 6 rules found")) << check.out;
  ToolRun test = Tool("/usr/bin/promtool", {"test", "rules", kPrometheusTests + "alerts-test.yml"});
  EXPECT_EQ(0, test.exit_code) << test.out;
  EXPECT_NE(std::string::npos, test.out.find("SUCCESS")) << test.out;
}

TEST(PrometheusTest, DashboardAndRulesQueryOnlyMetricsARunningHostServes) {
  // Given a running host's /metrics, every metric name the dashboard's and the rules'
  // queries use should be served (or be Prometheus's own "up"); the metrics should
  // pass promtool's lint; and the check should refuse a host that serves nothing.
  TempDir dir;
  WriteFile(dir.File("host.ini"), "[General]\r\nLogfilePath=" + dir.path.string() + "\r\n");
  ChildProcess host(
      kHost, {"--station", "M1:1", "--settings", dir.File("host.ini"), "--http", "127.0.0.1:0"},
      dir);
  const std::string url = WaitForUrl(host);
  ASSERT_NE("", url) << host.Err();
  HttpAnswer metrics = Get(url + "metrics");
  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait(30s)) << host.Err();
  ASSERT_EQ(200, metrics.status);
  WriteFile(dir.File("metrics.txt"), metrics.body);
  WriteFile(dir.File("nothing.txt"), "");

  const std::string checker = kPrometheusTests + "query_metrics.py";
  ToolRun served = Tool("/usr/bin/python3", {checker, dir.File("metrics.txt"), kDashboard, kRules});
  EXPECT_EQ(0, served.exit_code) << served.out;
  EXPECT_NE(std::string::npos, served.out.find(" queries, ")) << served.out;
  ToolRun none = Tool("/usr/bin/python3", {checker, dir.File("nothing.txt"), kDashboard, kRules});
  EXPECT_EQ(1, none.exit_code) << none.out;
  EXPECT_NE(std::string::npos, none.out.find("not served: varkelon_station_status_code"))
      << none.out;

  ToolRun lint =
      Tool("/bin/sh", {"-c", "/usr/bin/promtool check metrics < \"$0\"", dir.File("metrics.txt")});
  EXPECT_EQ(0, lint.exit_code) << lint.out;
}

}  // namespace
}  // namespace vk::test
