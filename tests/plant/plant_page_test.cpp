// varkelon-plant against real programs: three varkelon-host on a broker, the plant
// page in headless chromium, one host killed (its will on its STATE).

#include <gtest/gtest.h>

#include <signal.h>

#include <QColor>
#include <QImage>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"
#include "chromium.h"
#include "curl.h"
#include "platform/mqtt/broker.h"
#include "test.h"

namespace vk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kHost = VARKELON_BIN_DIR "/varkelon-host";
const std::string kPlant = VARKELON_BIN_DIR "/varkelon-plant";
const std::string kStationSim = VARKELON_BIN_DIR "/varkelon-station-sim";
// Kept in the build tree; docs/plant-page.png is a copy of it.
const std::string kScreenshot = VARKELON_BIN_DIR "/../plant-page.png";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

/// A host's settings on `broker` with its HostId.
std::string HostSettings(const TempDir& dir, const Broker& broker, const std::string& id) {
  const std::string file = dir.File(id + ".ini");
  WriteFile(file, "[General]\r\nLogfilePath=" + dir.path.string() +
                      "\r\nTimerTestConnection=1\r\n[Backends]\r\nServer=mqtt\r\n[Mqtt]\r\n"
                      "Host=127.0.0.1\r\nPort=" +
                      broker.Port() + "\r\nHostId=" + id + "\r\nClientId=varkelon-" + id + "\r\n");
  return file;
}

/// The classes of the hosts /plant shows, by id.
std::map<std::string, std::string> Classes(const HttpAnswer& answer) {
  std::map<std::string, std::string> out;
  json j = json::parse(answer.body, nullptr, false);
  if (!j.is_object() || !j.contains("hosts")) return out;
  for (const json& h : j["hosts"]) out[h["host"]] = h["class"];
  return out;
}

TEST(PlantPageTest, ShowsThreeLinesOneInFaultAndThenOneGoneInAHeadlessBrowser) {
  // Given three hosts on the broker, line-1 and line-3 with their stations in order,
  // line-2 with a station that never comes (station error 50), the page should show
  // three cards, green, dark red, green, and name line-2 as not in order; once line-3
  // is killed, its will should make it gone on the page. The first picture is kept.
  TempDir dir;
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string plant_ini = dir.File("plant.ini");
  WriteFile(plant_ini, "[Mqtt]\r\nHost=127.0.0.1\r\nPort=" + broker.Port() + "\r\n");
  TempDir sim_out, out1, out2, out3, plant_out;
  const std::string line1 = HostSettings(dir, broker, "line-1");
  ChildProcess sim(kStationSim,
                   {"--settings", line1, "--station", "L1:1", "--station", "L1:2", "--station",
                    "L3:1", "--interval", "1"},
                   sim_out);
  ChildProcess host1(kHost, {"--settings", line1, "--station", "L1:1", "--station", "L1:2"}, out1);
  ChildProcess host2(
      kHost,
      {"--settings", HostSettings(dir, broker, "line-2"), "--station", "L2:1", "--station", "L2:2"},
      out2);
  ChildProcess host3(
      kHost, {"--settings", HostSettings(dir, broker, "line-3"), "--station", "L3:1"}, out3);
  ChildProcess plant(kPlant, {"--settings", plant_ini, "--http", "127.0.0.1:0"}, plant_out);
  const std::string url = WaitForUrl(plant);
  ASSERT_NE("", url) << plant.Err();

  const std::map<std::string, std::string> three = {
      {"line-1", "in_order"}, {"line-2", "fault"}, {"line-3", "in_order"}};
  HttpAnswer answer = GetUntil(
      url + "plant", [&](const HttpAnswer& a) { return Classes(a) == three; },
      std::chrono::steady_clock::now() + 40s);
  ASSERT_EQ(three, Classes(answer)) << answer.body << host2.Out();

  std::filesystem::remove(kScreenshot);
  const std::string dom = Chromium(url, {"--dump-dom"}, "1000,420");
  Chromium(url, {"--screenshot=" + kScreenshot}, "1000,420");
  for (const std::string& part : {
           std::string("<title>Varkelon plant</title>"),
           std::string("3 lines, 2 in order; not in order: line-2"),
           std::string("<div class=\"heading\">line-1</div>"),
           std::string("<div class=\"heading\">line-2</div>"),
           std::string("<div class=\"heading\">line-3</div>"),
           std::string("<b>2/2</b>"),
           std::string("<b>0/2</b>"),
           std::string("<b>1/1</b>"),
           std::string("not in order: L2:1 station error 50 (50), L2:2 station error 50 (50)"),
           std::string("active alarms: 0 high, 2 medium, 0 low"),
           std::string("raised  L2:1 station error 50"),
           std::string("version 0.1, running since "),
           std::string("title=\"fault\" style=\"background: rgb(192, 0, 0);\""),
       }) {
    EXPECT_TRUE(Contains(dom, part)) << part << "\n" << dom;
  }
  QImage picture(QString::fromStdString(kScreenshot));
  ASSERT_FALSE(picture.isNull()) << kScreenshot;
  // The discs, top to bottom: green, dark red, green.
  std::vector<QColor> discs;
  QColor previous;
  for (int y = 0; y < picture.height(); ++y) {
    QColor found;
    for (int x = 0; x < 80 && !found.isValid(); ++x) {
      QColor c = picture.pixelColor(x, y);
      if (c == QColor(0, 128, 0) || c == QColor(192, 0, 0)) found = c;
    }
    if (found.isValid() && found != previous) discs.push_back(found);
    previous = found;
  }
  EXPECT_EQ((std::vector<QColor>{QColor(0, 128, 0), QColor(192, 0, 0), QColor(0, 128, 0)}), discs);

  host3.Signal(SIGKILL);
  host3.Wait(10s);
  answer = GetUntil(
      url + "plant", [](const HttpAnswer& a) { return Classes(a)["line-3"] == "gone"; },
      std::chrono::steady_clock::now() + 20s);
  ASSERT_EQ("gone", Classes(answer)["line-3"]) << answer.body;
  const std::string gone = Chromium(url, {"--dump-dom"}, "1000,420");
  EXPECT_TRUE(Contains(gone, "3 lines, 1 in order; not in order: line-2, line-3")) << gone;
  EXPECT_TRUE(Contains(gone, "<section class=\"station gone\" data-host=\"line-3\">")) << gone;
  EXPECT_TRUE(Contains(gone, "\xE2\x9A\xA0 host gone since ")) << gone;

  for (ChildProcess* p : {&host1, &host2, &plant, &sim}) p->Signal(SIGTERM);
  EXPECT_EQ(0, plant.Wait(20s)) << plant.Err();
  EXPECT_EQ(0, host1.Wait(30s)) << host1.Err();
  EXPECT_EQ(0, host2.Wait(30s)) << host2.Err();
  sim.Wait(10s);
}

TEST(PlantPageTest, SpeaksTheLanguageOfTheEnvironment) {
  // Given LANGUAGE=de and one host, the page should be German: its title, the count
  // of lines and the host's alarms.
  TempDir dir;
  Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  const std::string plant_ini = dir.File("plant.ini");
  WriteFile(plant_ini, "[Mqtt]\r\nHost=127.0.0.1\r\nPort=" + broker.Port() + "\r\n");
  TempDir host_out, plant_out;
  ChildProcess host(
      kHost, {"--settings", HostSettings(dir, broker, "linie-1"), "--station", "L1:1"}, host_out);
  ChildProcess plant(kPlant, {"--settings", plant_ini, "--http", "127.0.0.1:0"}, plant_out,
                     {"LANGUAGE=de", "LANG=C.UTF-8", "LC_ALL=", "LC_MESSAGES="});
  const std::string url = WaitForUrl(plant);
  ASSERT_NE("", url) << plant.Err();
  HttpAnswer answer = GetUntil(
      url + "plant", [](const HttpAnswer& a) { return Classes(a)["linie-1"] == "fault"; },
      std::chrono::steady_clock::now() + 30s);
  ASSERT_EQ("fault", Classes(answer)["linie-1"]) << answer.body;
  const std::string dom = Chromium(url, {"--dump-dom"});
  for (const std::string& part :
       {std::string("<html lang=\"de\">"), std::string("<title>Varkelon-Werk</title>"),
        std::string("1 Linie, 0 in Ordnung; nicht in Ordnung: linie-1"),
        std::string("aktive Alarme: 0 hoch, 1 mittel, 0 niedrig")}) {
    EXPECT_TRUE(Contains(dom, part)) << part << "\n" << dom;
  }
  host.Signal(SIGTERM);
  plant.Signal(SIGTERM);
  EXPECT_EQ(0, host.Wait(30s)) << host.Err();
  EXPECT_EQ(0, plant.Wait(20s)) << plant.Err();
}

}  // namespace
}  // namespace vk::test
