// The status page in a real browser: Debian's chromium, headless, loads it from a
// running host, and the page's own script fills it from /stations.

#include <unistd.h>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "chromium.h"
#include "platform/mqtt/broker.h"
#include "service/status_page.h"
#include "test.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::Chromium;
using test::TempDir;
using test::WriteFile;

const std::string kHost = VARKELON_BIN_DIR "/varkelon-host";
// Debian's interpreter, whatever comes first on PATH.
const std::string kPython = "/usr/bin/python3";
// Kept in the build tree, for a person to look at.
const std::string kScreenshot = VARKELON_BIN_DIR "/../status-page.png";

bool Healthy(const std::string& url) {
  TempDir dir;
  ChildProcess curl("/usr/bin/curl",
                    {"--silent", "--max-time", "5", "--output", "/dev/null", "--write-out",
                     "%{http_code}", url + "health"},
                    dir);
  return curl.Wait(20s) == 0 && curl.Out() == "200";
}

TEST(StatusPageTest, ShowsEveryStationInAHeadlessBrowserAndSavesAScreenshot) {
  // Given a host with three stations in order, the page in chromium should show each
  // station's heading, status code 3 and green indicator, and the summary; the
  // screenshot should hold the three green discs.
  TempDir dir;
  WriteFile(dir.File("host.ini"), "[General]\r\nLogfilePath=" + dir.path.string() + "\r\n");
  ChildProcess host(kHost,
                    {"--station", "M1:1", "--station", "M1:2", "--station", "M1:3", "--settings",
                     dir.File("host.ini"), "--http", "127.0.0.1:0"},
                    dir);
  ASSERT_TRUE(host.WaitForOutput("HTTP: http://", 30s)) << host.Err();
  std::string out = host.Out();
  size_t at = out.find("HTTP: ") + 6;
  const std::string url = out.substr(at, out.find(' ', at) - at);
  auto deadline = std::chrono::steady_clock::now() + 40s;
  while (!Healthy(url) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(Healthy(url)) << host.Err();

  const std::string dom = Chromium(url, {"--dump-dom"});
  EXPECT_NE(std::string::npos, dom.find("3 stations, 3 in order")) << dom;
  for (const char* heading : {"M1_StampInspection_1 - Inspection station 1",
                              "M1_StampInspection_2 - Inspection station 2",
                              "M1_StampInspection_3 - Inspection station 3"}) {
    EXPECT_NE(std::string::npos, dom.find("<div class=\"heading\">" + std::string(heading)))
        << heading << "\n"
        << dom;
  }
  size_t cards = 0;
  for (size_t p = dom.find("<b>3</b>"); p != std::string::npos; p = dom.find("<b>3</b>", p + 1)) {
    ++cards;
  }
  EXPECT_EQ(3u, cards) << dom;
  EXPECT_NE(std::string::npos, dom.find("title=\"green\" style=\"background: rgb(0, 128, 0);\""));
  EXPECT_NE(std::string::npos, dom.find("<span class=\"word\">in order</span>")) << dom;
  EXPECT_NE(std::string::npos, dom.find("<span class=\"caption\">Last error:</span>")) << dom;
  EXPECT_NE(std::string::npos, dom.find("<div id=\"updated\" class=\"\">Updated ")) << dom;

  std::filesystem::remove(kScreenshot);
  Chromium(url, {"--screenshot=" + kScreenshot});
  QImage picture(QString::fromStdString(kScreenshot));
  ASSERT_FALSE(picture.isNull()) << kScreenshot;
  EXPECT_EQ(QSize(1000, 400), picture.size());
  // The discs are 18 px wide in the left column: count the rows with green there.
  int green_rows = 0;
  bool in_disc = false;
  for (int y = 0; y < picture.height(); ++y) {
    bool green = false;
    for (int x = 0; x < 80 && !green; ++x) green = picture.pixelColor(x, y) == QColor(0, 128, 0);
    if (green && !in_disc) ++green_rows;
    in_disc = green;
  }
  EXPECT_EQ(3, green_rows);

  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait(30s)) << host.Err();
}

TEST(StatusPageTest, SpeaksTheHostsLanguageWithTheAlarmsTimeFirst) {
  // Given a host started with LANGUAGE=de alone under Debian's default LANG=C.UTF-8,
  // whose log folder is missing (an alarm of the host's own from the start), the page
  // should be German throughout: its title, summary, captions, "status code", the
  // alarms' columns in the panel's order (Time first) and states, "Updated" with a
  // 24-hour time; the unacknowledged active alarm in bold with its mark.
  TempDir dir;
  WriteFile(dir.File("host.ini"), "[General]\r\nLogfilePath=" + dir.File("missing") + "\r\n");
  ChildProcess host(
      kHost, {"--station", "M1:1", "--settings", dir.File("host.ini"), "--http", "127.0.0.1:0"},
      dir, {"LANGUAGE=de", "LANG=C.UTF-8", "LC_ALL=", "LC_MESSAGES="});
  ASSERT_TRUE(host.WaitForOutput("HTTP: http://", 30s)) << host.Err();
  std::string out = host.Out();
  size_t at = out.find("HTTP: ") + 6;
  const std::string url = out.substr(at, out.find(' ', at) - at);
  const std::string dom = Chromium(url, {"--dump-dom"});
  for (const std::string& part : {
           std::string("<html lang=\"de\">"),
           std::string("<title>Varkelon-Stationen</title>"),
           std::string("<h1 id=\"title\">Varkelon-Stationen</h1>"),
           std::string("1 Station, "),
           std::string("<span class=\"caption\">Statuscode</span>"),
           std::string("<span class=\"caption\">Letzter Fehler:</span>"),
           std::string("<h2>Aktive Alarme</h2>"),
           std::string("<h2>Verlauf</h2>"),
           std::string("<tr><th>Zeit</th><th>Zustand</th><th>Station</th><th>Nummer</th>"
                       "<th>Ursache</th><th>Anzahl</th><th>Zuletzt</th><th>Ende</th>"
                       "<th>Quittiert</th><th>Beschreibung</th><th>Quelle</th></tr>"),
           std::string("<tr class=\"unacknowledged\"><td>"),
           std::string("<td>\xE2\x9A\xA0 aktiv, nicht quittiert</td><td>M1:1</td>"),
           std::string("<td>Programm</td>"),
           dir.File("missing"),
       }) {
    EXPECT_NE(std::string::npos, dom.find(part)) << part << "\n" << dom;
  }
  const std::regex updated(
      "<div id=\"updated\" class=\"\">Aktualisiert [0-2][0-9]:[0-5][0-9]:[0-5][0-9]</div>");
  EXPECT_TRUE(std::regex_search(dom, updated)) << dom;
  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait(30s)) << host.Err();
}

TEST(StatusPageTest, APlcFaultShowsWhatToDoUnderItsAlarmInTheHostsLanguage) {
  // Given a host whose PLC on Modbus does not answer (nobody listens on its port), in
  // English and in German, the page should show under the PLC's active alarm the
  // operator's response, and the alarm's cause and description in the language's own
  // words (the backend's English stays in the description's tooltip only); a
  // screenshot of each is kept for a person to look at.
  static const struct {
    const char* language;
    const char* cause;
    const char* description;
    const char* heading;
    const char* response_start;
  } cases[] = {
      {"en", "PLC not reachable: 127.0.0.1:", "does not accept a connection.", "What to do",
       "No station exchanges data with the PLC"},
      {"de", "SPS nicht erreichbar: 127.0.0.1:", "nimmt keine Verbindung an.", "Was tun",
       "Keine Station tauscht Daten mit der SPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    TempDir dir;
    const int port = test::FreeLoopbackPort();  // nothing listens there
    WriteFile(dir.File("host.ini"), "[General]\r\nLogfilePath=" + dir.path.string() +
                                        "\r\n[Modbus]\r\nHost=127.0.0.1\r\nPort=" +
                                        std::to_string(port) + "\r\nTagMap=tags.csv\r\n");
    {
      ChildProcess map(
          kHost,
          {"--station", "M1:1", "--station", "M1:2", "--write-tag-map", dir.File("tags.csv")}, dir);
      ASSERT_EQ(0, map.Wait(30s)) << map.Err();
    }
    ChildProcess host(
        kHost,
        {"--station", "M1:1", "--station", "M1:2", "--settings", dir.File("host.ini"), "--plc",
         "modbus", "--http", "127.0.0.1:0"},
        dir, {std::string("LANGUAGE=") + c.language, "LANG=C.UTF-8", "LC_ALL=", "LC_MESSAGES="});
    ASSERT_TRUE(host.WaitForOutput("HTTP: http://", 30s)) << host.Err();
    ASSERT_TRUE(host.WaitForOutput("alarm raised: ", 30s)) << host.Out();
    std::string out = host.Out();
    size_t at = out.find("HTTP: ") + 6;
    const std::string url = out.substr(at, out.find(' ', at) - at);
    const std::string dom = Chromium(url, {"--dump-dom"});
    const std::string endpoint = std::to_string(port);
    for (const std::string& part : {
             std::string(">") + c.cause + endpoint + "</td>",
             endpoint + " " + c.description + "</td>",
             std::string("<tr class=\"response\"><td colspan=\"11\"><b>") + c.heading + "</b>" +
                 c.response_start,
         }) {
      EXPECT_NE(std::string::npos, dom.find(part)) << part << "\n" << dom;
    }
    // What is shown as text, without the tooltips.
    const std::string shown = std::regex_replace(dom, std::regex(" title=\"[^\"]*\""), "");
    for (const char* english : {"not made", "next attempt", "Connection refused", "the read of"}) {
      EXPECT_EQ(std::string::npos, shown.find(english)) << english << "\n" << shown;
    }
    const std::string picture = VARKELON_BIN_DIR "/../screenshots/status_page_plc_fault_" +
                                std::string(c.language) + ".png";
    std::filesystem::create_directories(std::filesystem::path(picture).parent_path());
    std::filesystem::remove(picture);
    Chromium(url, {"--screenshot=" + picture}, "1280,800");
    EXPECT_FALSE(QImage(QString::fromStdString(picture)).isNull()) << picture;
    host.Signal(SIGTERM);
    EXPECT_EQ(0, host.Wait(30s)) << host.Err();
  }
}

TEST(StatusPageTest, ShowsAcknowledgedAlarmsTheFloodAndADownConnectionFromItsJson) {
  // Given the page served beside an answer of /stations (by Python's own HTTP server)
  // with the PLC down, a flood grouped by cause and an acknowledged alarm in the
  // history, the page should name the connection first in the summary and under each
  // station, then the flood; show one row per cause with its stations, bold and
  // marked while unacknowledged; and the acknowledged alarm plain, with who and when.
  TempDir site;
  WriteFile(site.File("index.html"), service::kStatusPage);
  WriteFile(site.File("stations"), R"json({
    "stations": [
      {"station": "M1_StampInspection_1", "heading": "M1_StampInspection_1 - Inspection station 1",
       "comm_line": "", "error_line": "", "indicator": "dark red", "indicator_rgb": "#C00000",
       "status_code": 5, "state": 5, "state_word": "transfer fault"},
      {"station": "M1_StampInspection_2", "heading": "M1_StampInspection_2 - Inspection station 2",
       "comm_line": "", "error_line": "", "indicator": "dark red", "indicator_rgb": "#C00000",
       "status_code": 5, "state": 5, "state_word": "transfer fault"}],
    "notices": ["PLC not reachable since 20:23:09"],
    "alarms": [],
    "flood": {"count": 21, "minutes": 1, "text": "alarm flood: 21 alarms in 1 minute",
      "groups": [
        {"ids": [1], "alarms": 1, "stations": "", "cause": "PLC not reachable: 127.0.0.1:1502",
         "number": 1101, "source": "Modbus", "time": "2026-12-18 20:23:09",
         "last": "2026-12-18 20:24:09", "count": 37, "active": true, "acknowledged": false,
         "state": "active, not acknowledged"},
        {"ids": [2, 3], "alarms": 20, "stations": "M1:2, M1:1", "cause": "transfer fault (5)",
         "number": 5, "source": "status code", "time": "2026-12-18 20:23:11",
         "last": "2026-12-18 20:23:11", "count": 20, "active": true, "acknowledged": true,
         "state": "active, acknowledged"}]},
    "events": [
      {"time": "2026-12-18 20:20:00", "state": "cleared, acknowledged", "station": "M1:1",
       "number": 1006, "cause": "PLC read failed", "count": 3, "last": "2026-12-18 20:20:30",
       "end": "2026-12-18 20:21:30", "acknowledged_text": "2026-12-18 20:22:00 by anna@line1",
       "description": "PLC read failed: X", "source": "Simulation", "context": "Varkelon.Timer_Timer",
       "active": false, "acknowledged": true}]
  })json");
  TempDir own;
  ChildProcess server(
      kPython,
      {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", site.path.string()},
      own);
  ASSERT_TRUE(server.WaitForOutput("port ", 20s)) << server.Err();
  const std::string out = server.Out();
  const int port = std::atoi(out.c_str() + out.find("port ") + 5);
  ASSERT_GT(port, 0) << out;
  const std::string dom =
      Chromium("http://127.0.0.1:" + std::to_string(port) + "/index.html", {"--dump-dom"});
  for (const std::string& part : {
           std::string("PLC not reachable since 20:23:09 \xC2\xB7 alarm flood: 21 alarms in 1 "
                       "minute \xC2\xB7 2 stations, 0 in order; not in order: "),
           std::string("<div class=\"notice\">\xE2\x9A\xA0 PLC not reachable since 20:23:09</div>"),
           std::string("<tr><th>Time</th><th>State</th><th>Station</th><th>Number</th>"
                       "<th>Cause</th><th>Count</th><th>Last</th><th>End</th>"
                       "<th>Acknowledged</th><th>Description</th><th>Source</th></tr>"),
           std::string("<tr class=\"unacknowledged\"><td>2026-12-18 20:23:09</td>"
                       "<td>\xE2\x9A\xA0 active, not acknowledged</td><td></td><td>1101</td>"),
           std::string("<tr><td>2026-12-18 20:23:11</td><td>active, acknowledged</td>"
                       "<td>M1:2, M1:1</td><td>5</td><td>transfer fault (5)</td><td>20</td>"),
           std::string("<td>20 alarms of this cause</td>"),
           std::string("<td>cleared, acknowledged</td><td>M1:1</td><td>1006</td>"
                       "<td title=\"Varkelon.Timer_Timer\">PLC read failed</td>"),
           std::string("<td>2026-12-18 20:22:00 by anna@line1</td>"),
       }) {
    EXPECT_NE(std::string::npos, dom.find(part)) << part << "\n" << dom;
  }
  size_t notices = 0;
  for (size_t p = dom.find("class=\"notice\""); p != std::string::npos;
       p = dom.find("class=\"notice\"", p + 1)) {
    ++notices;
  }
  EXPECT_EQ(2u, notices) << "one under each station";
  server.Signal(SIGTERM);
  server.Wait(10s);
}

}  // namespace
}  // namespace vk
