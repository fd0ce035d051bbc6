// varkelon-panel run as a program on the offscreen platform: the live panel in its
// screenshot, the end of a run, and its answers to bad input.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/language/languages.h"
#include "platform/qt/qt_test_app.h"
#include "platform/qt/widgets/stamp_widget.h"
#include "test.h"

namespace vk {
namespace {

using test::LastPlcWrite;
using test::TempDir;
using test::WriteFile;

const std::string kPanel = VARKELON_BIN_DIR "/varkelon-panel";

/// A run of the panel without a screen, its output and error in files of `dir`.
class PanelProcess : public test::ChildProcess {
 public:
  PanelProcess(const std::vector<std::string>& args, const TempDir& dir)
      : ChildProcess(kPanel, args, dir, {"QT_QPA_PLATFORM=offscreen"}) {}
};

std::string Settings(const TempDir& dir) {
  std::string ini = dir.File("panel.ini");
  WriteFile(ini, "[General]\r\nLogfilePath=" + dir.path.string() + "\r\n");
  return ini;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

/// The rows of `image` where a pixel left of `right` has exactly `colour`, as runs
/// of neighbouring rows: one run per disc of that colour in the column.
std::vector<std::pair<int, int>> RowRuns(const QImage& image, int right, const QColor& colour) {
  std::vector<std::pair<int, int>> runs;
  for (int y = 0; y < image.height(); ++y) {
    bool hit = false;
    for (int x = 0; x < std::min(right, image.width()) && !hit; ++x) {
      hit = image.pixelColor(x, y) == colour;
    }
    if (!hit) continue;
    if (!runs.empty() && runs.back().second == y - 1) {
      runs.back().second = y;
    } else {
      runs.push_back({y, y});
    }
  }
  return runs;
}

/// Of `runs`, the ones shaped like a disc: their first row holds fewer pixels of
/// `colour` than their middle one (a badge or a header of that colour holds as many).
std::vector<std::pair<int, int>> Discs(const QImage& image, int right, const QColor& colour,
                                       const std::vector<std::pair<int, int>>& runs) {
  auto count = [&](int y) {
    int n = 0;
    for (int x = 0; x < std::min(right, image.width()); ++x) n += image.pixelColor(x, y) == colour;
    return n;
  };
  std::vector<std::pair<int, int>> discs;
  for (const auto& run : runs) {
    if (count(run.first) * 10 < count((run.first + run.second) / 2) * 7) discs.push_back(run);
  }
  return discs;
}

class PanelEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qttest::TestApp(); }
};

TEST_F(PanelEndToEndTest, ScreenshotShowsTwoConnectedStations) {
  // Given two stations, --run-for 5 and --screenshot, should exit 0 with a picture
  // at least one surface wide and two high, in which each station's indicator is a
  // green disc (connected and in order), and leave status 0 in the PLC.
  TempDir dir;
  const std::string png = dir.File("panel.png");
  PanelProcess panel({"--station", "M1:1", "--station", "M1:2", "--run-for", "5", "--screenshot",
                      png, "--settings", Settings(dir), "--trace"},
                     dir);
  ASSERT_TRUE(panel.started());
  ASSERT_EQ(0, panel.Wait(std::chrono::seconds(90))) << panel.Err();

  QImage image;
  ASSERT_TRUE(image.load(QString::fromStdString(png), "PNG")) << png;
  Languages none;
  StampWidget design(none);
  const QSize surface = design.sizeHint();
  EXPECT_GE(image.width(), surface.width());
  EXPECT_GE(image.height(), 2 * surface.height());

  // The indicator lies 45 to 315 twips from a surface's left edge, the surfaces a
  // few pixels from the window's: search a column a little wider than that.
  const int indicator_right = static_cast<int>(315 * design.logicalDpiX() / 1440.0);
  const int indicator_height = static_cast<int>(270 * design.logicalDpiY() / 1440.0);
  const QColor green(0, 128, 0);
  auto discs =
      Discs(image, indicator_right + 20, green, RowRuns(image, indicator_right + 20, green));
  ASSERT_EQ(2u, discs.size()) << "green discs in the indicator column";
  for (const auto& [top, bottom] : discs) {
    EXPECT_GE(bottom - top + 1, indicator_height / 2) << "a disc, not a stray pixel";
  }
  EXPECT_GE(discs[1].first - discs[0].first, surface.height()) << "one per station";

  std::string out = panel.Out();
  EXPECT_EQ("0", LastPlcWrite(out, "Ch1.M1_T_bstampin<.mM1_bsi_zustand1>")) << out;
  EXPECT_EQ("0", LastPlcWrite(out, "Ch1.M1_T_bstampin<.mM1_bsi_zustand2>")) << out;
  EXPECT_TRUE(Contains(out, "PLC write Ch1.M1_T_bstampin<.mM1_bsi_datazs2> = {")) << out;
  EXPECT_FALSE(test::ReadLines(dir.File("Varkelon-M1_2.log")).empty());
}

TEST_F(PanelEndToEndTest, SigtermTerminatesEveryStationAndExitsZero) {
  // Given the demonstration running, SIGTERM once both stations are in order should
  // set Terminate on both (status 0 in the PLC) and exit 0.
  TempDir dir;
  PanelProcess panel({"--settings", Settings(dir), "--trace"}, dir);
  ASSERT_TRUE(panel.started());
  ASSERT_TRUE(panel.WaitForOutput("PLC write Ch1.M1_T_bstampin<.mM1_bsi_zustand2> = 3",
                                  std::chrono::seconds(60)))
      << panel.Out() << panel.Err();
  panel.Signal(SIGTERM);
  ASSERT_EQ(0, panel.Wait(std::chrono::seconds(30))) << panel.Err();
  std::string out = panel.Out();
  EXPECT_EQ("0", LastPlcWrite(out, "Ch1.M1_T_bstampin<.mM1_bsi_zustand1>"));
  EXPECT_EQ("0", LastPlcWrite(out, "Ch1.M1_T_bstampin<.mM1_bsi_zustand2>"));
}

TEST_F(PanelEndToEndTest, BadInputGivesOneMessageAndNoPicture) {
  // Given bad input, should start nothing: one line on standard error naming the
  // fault, nothing on standard output, no picture, no log file, exit code 2.
  TempDir dir;
  const std::string png = dir.File("panel.png");
  struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--bogus", "--run-for", "1", "--screenshot", png}, "unknown option '--bogus'"},
      {{"--station", "M1", "--run-for", "1", "--screenshot", png}, "malformed station 'M1'"},
      {{"--screenshot", png}, "option --screenshot needs --run-for"},
      {{"--run-for", "1", "--screenshot", dir.File("panel.jpg")}, "ending in .png"},
      {{"--run-for", "1", "--screenshot", dir.File("none/panel.png")}, "folder does not exist"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"--settings", Settings(dir)});
    PanelProcess panel(args, dir);
    ASSERT_TRUE(panel.started());
    EXPECT_EQ(2, panel.Wait(std::chrono::seconds(30))) << c.message;
    std::string err = panel.Err();
    EXPECT_TRUE(Contains(err, "varkelon-panel: ")) << err;
    EXPECT_TRUE(Contains(err, c.message)) << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    EXPECT_EQ("", panel.Out()) << c.message;
    EXPECT_FALSE(std::filesystem::exists(png)) << c.message;
    EXPECT_FALSE(std::filesystem::exists(dir.File("Varkelon-M1_1.log"))) << c.message;
  }
}

TEST_F(PanelEndToEndTest, WithoutADisplaySaysSoInsteadOfFailingInQt) {
  // Given no display (none set, or a local X display that does not answer) and no Qt
  // platform chosen, should name the problem and the way out in one line and exit 3,
  // having started nothing.
  for (const char* display : {"DISPLAY=", "DISPLAY=:987"}) {
    TempDir dir;
    test::ChildProcess panel(kPanel, {"--settings", Settings(dir)}, dir,
                             {"QT_QPA_PLATFORM=", display, "WAYLAND_DISPLAY="});
    ASSERT_TRUE(panel.started());
    EXPECT_EQ(3, panel.Wait(std::chrono::seconds(30))) << display;
    std::string err = panel.Err();
    EXPECT_TRUE(Contains(err, "varkelon-panel: no display")) << err;
    EXPECT_TRUE(Contains(err, "varkelon-host")) << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    EXPECT_FALSE(std::filesystem::exists(dir.File("Varkelon-M1_1.log")));
  }
}

TEST_F(PanelEndToEndTest, HelpPrintsTheUsageWithTheScreenshot) {
  // Given --help, should print the usage with every option, --screenshot too.
  TempDir dir;
  PanelProcess panel({"--help"}, dir);
  ASSERT_TRUE(panel.started());
  EXPECT_EQ(0, panel.Wait(std::chrono::seconds(30)));
  std::string out = panel.Out();
  for (const char* option :
       {"--station", "--panel", "--settings", "--run-for", "--trace", "--screenshot"}) {
    EXPECT_TRUE(Contains(out, option)) << option;
  }
}

}  // namespace
}  // namespace vk
