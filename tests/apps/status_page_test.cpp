// The status page in a real browser: Debian's chromium, headless, loads it from a
// running host, and the page's own script fills it from /stations.

#include <unistd.h>

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempDir;
using test::WriteFile;

const std::string kHost = VARKELON_BIN_DIR "/varkelon-host";
// Kept in the build tree; docs/status-page.png is a copy of it.
const std::string kScreenshot = VARKELON_BIN_DIR "/../status-page.png";

/// Runs headless chromium on `url` with `action` (--dump-dom, --screenshot=...) and a
/// profile of its own; its standard output, or "" when it failed.
std::string Chromium(const std::string& url, const std::vector<std::string>& action) {
  TempDir dir;
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + dir.File("profile"),
                                   "--hide-scrollbars",
                                   "--window-size=1000,400",
                                   "--virtual-time-budget=4000"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");  // its sandbox refuses root
  args.insert(args.end(), action.begin(), action.end());
  args.push_back(url);
  ChildProcess chromium("/usr/bin/chromium", args, dir);
  if (!chromium.started() || chromium.Wait(90s) != 0) {
    ADD_FAILURE() << "chromium failed:\n" << chromium.Err();
    return "";
  }
  return chromium.Out();
}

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

TEST(StatusPageTest, ShowsTheEventListAndTheWordsOfTheHostsLanguage) {
  // Given a German host whose log folder is missing (an event of the host's own at the
  // start), the page should show the event list with that row and the captions and
  // state words of the German language file.
  TempDir dir;
  WriteFile(dir.File("host.ini"),
            "[General]\r\nLogfilePath=" + dir.File("missing") + "\r\n[Panel]\r\nLanguage=de\r\n");
  ChildProcess host(
      kHost, {"--station", "M1:1", "--settings", dir.File("host.ini"), "--http", "127.0.0.1:0"},
      dir);
  ASSERT_TRUE(host.WaitForOutput("HTTP: http://", 30s)) << host.Err();
  std::string out = host.Out();
  size_t at = out.find("HTTP: ") + 6;
  const std::string url = out.substr(at, out.find(' ', at) - at);
  const std::string dom = Chromium(url, {"--dump-dom"});
  EXPECT_NE(std::string::npos, dom.find("<h2>Ereignisse</h2>")) << dom;
  EXPECT_NE(std::string::npos, dom.find("<th>Beschreibung</th>")) << dom;
  EXPECT_NE(std::string::npos, dom.find("<td>M1:1</td>")) << dom;
  EXPECT_NE(std::string::npos, dom.find(dir.File("missing"))) << dom;
  EXPECT_NE(std::string::npos, dom.find("<span class=\"caption\">Letzter Fehler:</span>")) << dom;
  host.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait(30s)) << host.Err();
}

}  // namespace
}  // namespace vk
