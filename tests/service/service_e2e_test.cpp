// varkelon-host as a service, run as a program: health, metrics and stations over
// real HTTP (curl), the listen address from the settings, and the settings file from
// the environment.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "curl.h"
#include "http_client.h"
#include "platform/modbus/servers.h"
#include "test.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::Get;
using test::GetUntil;
using test::HttpAnswer;
using test::ReadFile;
using test::Sample;
using test::TempDir;
using test::WaitForUrl;
using test::WriteFile;

// Runs the varkelon-host binary as a child process and judges it from outside: by its HTTP
// answers, its output, its exit code and the log files it leaves. Each test writes a settings file
// with Settings and starts the host on it. Where answers are needed, the test takes the URL from
// WaitForUrl, polls with GetUntil up to a deadline and ends the host with SIGTERM. The tests of
// start-up choices pass --run-for instead, so that the host ends by itself.
const std::string kHost = VARKELON_BIN_DIR "/varkelon-host";

// A body that is not a JSON object gives an empty object, whose fields read as false, 0 or "". A
// check for false alone therefore proves little; the tests pair it with a status, a size or a
// text.
QJsonObject JsonOf(const std::string& body) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
}

// The extra text goes after the [General] keys, so it must open its own section or its keys would
// count as General ones. The logs go to the same directory as host.ini, which lets a test tell
// from a log's place which settings file was used.
std::string Settings(const TempDir& dir, const std::string& extra = "") {
  std::string ini = dir.File("host.ini");
  WriteFile(ini, "[General]\r\nLogfilePath=" + dir.path.string() +
                     "\r\nLogfileLevel=3\r\nLogfileSize=1\r\nTimerTimeOut=1\r\n" + extra);
  return ini;
}

// In the order of the --station options, as the answers are compared by index: entry 0 is station
// 1.
const char* const kStations[] = {"M1_StampInspection_1", "M1_StampInspection_2"};

TEST(ServiceEndToEndTest, AnswersHealthMetricsAndStationsAsTheStationsComeUp) {
  // Given two stations and --http on a free port, /health should answer 503 listing
  // both while they start and 200 once both hold status code 3; /metrics should then
  // show them in order with transfers both ways and their logs shortened (1 KiB
  // limit); /stations their headings, lines and green indicators. No answer shows a
  // secret of the settings file.
  TempDir dir;
  const std::string secret = "pw-5f3a9c";
  ChildProcess host(
      kHost,
      {"--station", "M1:1", "--station", "M1:2", "--settings",
       Settings(dir, "[Mqtt]\r\nPassword=" + secret + "\r\n"), "--http", "127.0.0.1:0"},
      dir);
  ASSERT_TRUE(host.started());
  const std::string url = WaitForUrl(host);
  // Port 0 lets the system choose a free port, so the URL is known only once the host has reported
  // it. rfind with position 0 matches only at the start of the text.
  ASSERT_EQ(0u, url.rfind("http://127.0.0.1:", 0)) << host.Out() << host.Err();

  // Asked as soon as the URL is known, because the 503 lasts only until both stations hold status
  // code 3.
  HttpAnswer health = Get(url + "health");
  EXPECT_EQ(503, health.status) << health.body;
  EXPECT_EQ("application/json", health.type);
  QJsonObject h = JsonOf(health.body);
  EXPECT_FALSE(h["healthy"].toBool());
  EXPECT_EQ(2, h["not_in_order"].toArray().size()) << health.body;
  EXPECT_EQ(kStations[0], h["not_in_order"].toArray()[0].toObject()["station"].toString());

  // One deadline serves both waits below: what the wait for health uses up is no longer there for
  // the metrics, and together they take about 40 s at most.
  auto deadline = std::chrono::steady_clock::now() + 40s;
  health = GetUntil(
      url + "health", [](const HttpAnswer& a) { return a.status == 200; }, deadline);
  ASSERT_EQ(200, health.status) << health.body << host.Err();
  EXPECT_TRUE(JsonOf(health.body)["healthy"].toBool());

  // The simulated PLC program sends its records every 4 s.
  HttpAnswer metrics = GetUntil(
      url + "metrics",
      [](const HttpAnswer& m) {
        // Both stations must have their transfer in the same answer, since the checks below all
        // read this one body.
        return Sample(m.body, "varkelon_transfers_from_plc_total", kStations[0]) >= 1 &&
               Sample(m.body, "varkelon_transfers_from_plc_total", kStations[1]) >= 1;
      },
      deadline);
  EXPECT_EQ(200, metrics.status);
  EXPECT_EQ("text/plain; version=0.0.4; charset=utf-8", metrics.type);
  for (const char* station : kStations) {
    EXPECT_EQ(3, Sample(metrics.body, "varkelon_station_status_code", station)) << station;
    EXPECT_EQ(1, Sample(metrics.body, "varkelon_station_state", station)) << station;
    EXPECT_EQ(1, Sample(metrics.body, "varkelon_station_connected", station)) << station;
    // The full transfer on connecting writes two arrays, data and handshake, so 2 is the least a
    // connected station can show.
    EXPECT_GE(Sample(metrics.body, "varkelon_transfers_to_plc_total", station), 2) << station;
    EXPECT_GE(Sample(metrics.body, "varkelon_transfers_from_plc_total", station), 1) << station;
    // With records coming every 4 s, an age of 10 s would mean that at least two in a row were
    // missed.
    double age = Sample(metrics.body, "varkelon_last_transfer_age_seconds", station);
    EXPECT_GE(age, 0) << station;
    EXPECT_LT(age, 10) << station;
    EXPECT_EQ(0, Sample(metrics.body, "varkelon_error_lines_total", station)) << station;
    EXPECT_GE(Sample(metrics.body, "varkelon_log_shortenings_total", station), 1) << station;
  }
  // The leading line break ties the match to the start of a sample line, which keeps HELP and TYPE
  // lines out, and the trailing one makes the value exactly 0. For the late ticks only the name is
  // checked, as their number depends on the machine's load.
  EXPECT_NE(std::string::npos, metrics.body.find("\nvarkelon_error_reports_total 0\n"));
  EXPECT_NE(std::string::npos, metrics.body.find("\nvarkelon_ticks_late_total "));
  for (const char* severity : {"high", "medium", "low"}) {
    EXPECT_NE(std::string::npos,
              metrics.body.find(std::string("\nvarkelon_alarms_active{severity=\"") + severity +
                                "\"} 0\n"))
        << severity << "\n"
        << metrics.body;
  }
  EXPECT_NE(std::string::npos,
            metrics.body.find("\n# TYPE varkelon_alarms_raised_total counter\n"));

  HttpAnswer stations = Get(url + "stations");
  EXPECT_EQ(200, stations.status);
  QJsonArray list = JsonOf(stations.body)["stations"].toArray();
  ASSERT_EQ(2, list.size()) << stations.body;
  for (qsizetype i = 0; i < 2; ++i) {
    QJsonObject s = list[i].toObject();
    EXPECT_EQ(kStations[i], s["station"].toString());
    // Index 0 gives "M1_StampInspection_1 - Inspection station 1".
    EXPECT_EQ(QString(kStations[i]) + " - Inspection station " + QString::number(i + 1),
              s["heading"].toString());
    EXPECT_EQ("green", s["indicator"].toString());
    EXPECT_EQ(3, s["status_code"].toInt());
    EXPECT_FALSE(s["comm_line"].toString().isEmpty());
    EXPECT_EQ("in order", s["state_word"].toString());
  }
  QJsonObject all = JsonOf(stations.body);
  // Only the kind is checked, which also fails when the key is absent; how many entries there are
  // is left open.
  EXPECT_TRUE(all["events"].isArray()) << stations.body;
  EXPECT_TRUE(all["alarms"].isArray()) << stations.body;
  EXPECT_EQ(0, all["notices"].toArray().size()) << stations.body;
  EXPECT_EQ("Last error:", all["words"].toObject()["error"].toString());
  EXPECT_EQ("Description", all["words"].toObject()["description"].toString());
  EXPECT_EQ("Varkelon stations", all["words"].toObject()["title"].toString());
  // health is the later answer with 200 here, and the page itself is fetched as the fourth body.
  for (const HttpAnswer& answer : {health, metrics, stations, Get(url)}) {
    EXPECT_EQ(std::string::npos, answer.body.find(secret));
  }

  // A process killed by the signal would not exit with 0, so this shows that the host handles
  // SIGTERM and shuts down in order.
  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait(30s)) << host.Err();
}

TEST(ServiceEndToEndTest, CountsTheTransfersOfThePlcOnModbus) {
  // Given the PLC on Modbus TCP (varkelon-plc-sim, sending every second), /metrics
  // should count the arrays written to it and passed on from it, as with the
  // simulation.
  TempDir dir, servers;
  // This first run only writes the tag map. It must have ended before the second host starts,
  // which reads the file through TagMap.
  ChildProcess writer(kHost, {"--station", "M1:1", "--write-tag-map", dir.File("tags.csv")}, dir);
  ASSERT_EQ(0, writer.Wait(30s)) << writer.Err();
  // Started before the host because its port goes into the host's settings.
  test::PlcSim plc(servers, {"--station", "M1:1", "--send-every", "1"});
  ASSERT_NE(0, plc.port());
  ChildProcess host(kHost,
                    {"--station", "M1:1", "--http", "127.0.0.1:0", "--settings",
                     Settings(dir, "[Backends]\r\nPlc=modbus\r\n[Modbus]\r\nPort=" +
                                       std::to_string(plc.port()) + "\r\nTagMap=tags.csv\r\n")},
                    dir);
  const std::string url = WaitForUrl(host);
  ASSERT_FALSE(url.empty()) << host.Err();
  HttpAnswer metrics = GetUntil(
      url + "metrics",
      [](const HttpAnswer& m) {
        return Sample(m.body, "varkelon_transfers_to_plc_total", kStations[0]) >= 2 &&
               Sample(m.body, "varkelon_transfers_from_plc_total", kStations[0]) >= 1;
      },
      std::chrono::steady_clock::now() + 40s);
  EXPECT_EQ(3, Sample(metrics.body, "varkelon_station_status_code", kStations[0])) << metrics.body;
  EXPECT_GE(Sample(metrics.body, "varkelon_transfers_to_plc_total", kStations[0]), 2);
  EXPECT_GE(Sample(metrics.body, "varkelon_transfers_from_plc_total", kStations[0]), 1);
  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait(30s)) << host.Err();
}

TEST(ServiceEndToEndTest, ListensWhereTheSettingsSayUnlessTheOptionSaysOtherwise) {
  // Given [Http] Listen, the host should serve there; --http should win over it (a bad
  // setting then does not matter); a bad address or one in use should end the host
  // with one message and exit code 2 before any station starts.
  TempDir dir;
  // An empty message with exit code 0 means that no HTTP line may appear at all. The address in
  // the last row is from a range reserved for documentation, so no local interface should hold it
  // and listening fails.
  static const struct {
    const char* setting;
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  } cases[] = {
      {"Listen=127.0.0.1:0", {}, 0, "HTTP: http://127.0.0.1:"},
      {"Listen=localhost:0", {}, 0, "HTTP: http://127.0.0.1:"},
      {"Listen=bad host", {"--http", "127.0.0.1:0"}, 0, "HTTP: http://127.0.0.1:"},
      {"Listen=", {}, 0, ""},
      {"Listen=nohost:1", {}, 2, "[Http] Listen of "},
      {"Listen=127.0.0.1:99999", {}, 2, "the port must be a number from 0 to 65535"},
      {"", {"--http", "192.0.2.1:9464"}, 2, "option --http: cannot listen on 192.0.2.1:9464"},
  };
  for (const auto& c : cases) {
    // --run-for lets a host that starts well end with 0 unaided; the row's own options are added
    // after these.
    std::vector<std::string> args = {
        "--station", "M1:1",       "--run-for",
        "0.5",       "--settings", Settings(dir, std::string("[Http]\r\n") + c.setting + "\r\n")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess host(kHost, args, dir);
    ASSERT_TRUE(host.started());
    EXPECT_EQ(c.exit_code, host.Wait(30s)) << c.setting << host.Err();
    if (c.exit_code == 0) {
      const std::string out = host.Out();
      if (*c.message) {
        EXPECT_NE(std::string::npos, out.find(c.message)) << c.setting;
      } else {
        EXPECT_EQ(std::string::npos, out.find("HTTP:")) << out;
      }
      EXPECT_EQ("", host.Err()) << c.setting;
    } else {
      const std::string err = host.Err();
      EXPECT_NE(std::string::npos, err.find(c.message)) << c.setting << err;
      // One line break means one line of output, so a second message for the same failure would
      // show up here.
      EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
      EXPECT_EQ("", host.Out()) << c.setting;
    }
  }
}

TEST(ServiceEndToEndTest, TakesTheSettingsFileFromTheEnvironmentUnlessTheOptionNamesOne) {
  // Given VARKELON_SETTINGS, the host should log where its file says; --settings
  // should win over it; a file it cannot read should end the host with exit code 2.
  TempDir env_dir, option_dir, run_dir;
  // The two files differ in their log directory, so the place of the log tells which one the host
  // read.
  const std::string env_ini = Settings(env_dir);
  const std::string option_ini = Settings(option_dir);
  static const struct {
    bool env, option;
    const TempDir* logs;
  } cases[] = {{true, false, &env_dir}, {true, true, &option_dir}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--station", "M7:1", "--run-for", "0.5"};
    if (c.option) args.insert(args.end(), {"--settings", option_ini});
    // The variable is set in both runs, so the second shows the option winning over it rather than
    // merely working alone.
    ChildProcess host(kHost, args, run_dir, {"VARKELON_SETTINGS=" + env_ini});
    ASSERT_TRUE(host.started());
    EXPECT_EQ(0, host.Wait(30s)) << host.Err();
    EXPECT_TRUE(std::filesystem::exists(c.logs->File("Varkelon-M7_1.log"))) << c.option;
    // Removed after each run, so that a log found later can only come from a later run.
    std::filesystem::remove(c.logs->File("Varkelon-M7_1.log"));
  }
  // The first run's log is gone by now; one here would mean that the second run had followed the
  // variable in spite of --settings.
  EXPECT_FALSE(std::filesystem::exists(env_dir.File("Varkelon-M7_1.log")));

  // The file is never created, and the message must name the variable as the source of the path.
  ChildProcess bad(kHost, {"--station", "M7:1", "--run-for", "0.5"}, run_dir,
                   {"VARKELON_SETTINGS=" + run_dir.File("missing.ini")});
  EXPECT_EQ(2, bad.Wait(30s));
  EXPECT_NE(std::string::npos, bad.Err().find("cannot read the settings file (VARKELON_SETTINGS)"))
      << bad.Err();
}

}  // namespace
}  // namespace vk
