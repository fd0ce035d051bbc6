#include <QFontMetrics>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/language/languages.h"
#include "platform/qt/widgets/stamp_parts.h"
#include "qt_test_app.h"

namespace vk {
namespace {

// Every key the control shows, with what stands in front of and after its text on
// the line, and the line's width in twips.
struct KeyUse {
  std::string key;
  std::string before, after;
  int width_twips;
  bool heading;
};

const std::vector<KeyUse>& KeysInUse() {
  static const std::vector<KeyUse> uses = [] {
    // The lines end a gap of 60 before the buttons (at 9975); the heading begins
    // after the state badge (at least 1800 wide, and a gap).
    const int kCaption = 3075, kLine = 9975 - 60 - 3465;
    const int kHeading = 9975 - 60 - (45 + 1800 + 60);
    std::vector<KeyUse> u = {
        {"@RazoZovuriviz.System.1", "", "", kCaption, false},
        {"@RazoZovuriviz.System.2", "", "", kCaption, false},
        {"@RazoZovuriviz.System.11", "", " : 00:02", kLine, false},
        {"@RazoZovuriviz.System.12", "", " : 00:10", kLine, false},
        {"@RazoZovuriviz.System.13", "", " : 00:10", kLine, false},
        {"@RazoZovuriviz.System.14", "", "", kLine, false},
        {"@RazoZovuriviz.Status.4", "21:22:05 #4: ", "", kLine, false},
        {"@RazoZovuriviz.Status.20", "21:22:05 #20: ", "", kLine, false},
        {"@RazoZovuriviz.Status.50", "21:22:05 #50: ", "", kLine, false},
        {"@RazoZovuriviz.Status.52", "21:22:05 #52: ", "", kLine, false},
        {"@RazoZovuriviz.Status.53", "21:22:05 #53: ", "", kLine, false},
        {"@RazoZovuriviz.Status.54", "21:22:05 #54: ", "", kLine, false},
        // A transfer's message follows; leave room for its first word at least (the
        // rest ends in an ellipsis, whole in the tooltip).
        {"@RazoZovurIviz.Status.5", "21:22:05 #5: ", " DataOrvitoPLC", kLine, false},
    };
    for (int n = 1; n <= 4; ++n) {
      u.push_back({"@Varkelon.M1.Part" + std::to_string(n) + ".0",
                   "M1_StampInspection_" + std::to_string(n) + " - ", "", kHeading, true});
    }
    return u;
  }();
  return uses;
}

class LanguageFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qttest::TestApp(); }
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(languages.LoadFolder(qttest::ShippedLanguageFolder(), error)) << error;
  }
  Languages languages;
};

TEST_F(LanguageFilesTest, GermanAndEnglishAreShippedWithTheirNames) {
  // Given the shipped folder, should load German and English by their own names.
  std::vector<std::string> codes, names;
  for (const auto& l : languages.available()) {
    codes.push_back(l.code);
    names.push_back(l.name);
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"de", "en"}));
  EXPECT_EQ(names, (std::vector<std::string>{"Deutsch", "English"}));
}

TEST_F(LanguageFilesTest, EveryKeyInUseHasATextInEveryLanguage) {
  // Given every key the control shows, should find a text of its own for it in each
  // shipped language (a missing one would show the key itself).
  for (const auto& l : languages.available()) {
    for (const KeyUse& use : KeysInUse()) {
      auto it = l.texts.find(use.key);
      ASSERT_NE(it, l.texts.end()) << l.code << " lacks " << use.key;
      EXPECT_FALSE(it->second.empty()) << l.code << " " << use.key;
      EXPECT_EQ(it->second.find("$$$"), std::string::npos) << l.code << " " << use.key;
    }
    // Both spellings of the transfer-fault key are distinct keys: only the one in
    // use is to be translated, so nobody mistakes it for the other.
    EXPECT_EQ(l.texts.count("@RazoZovuriviz.Status.5"), 0u) << l.code;
  }
}

TEST_F(LanguageFilesTest, EveryLanguageHoldsTheSameKeys) {
  // Given the shipped languages, should find each key in all of them, so that no
  // language shows a bare key where another shows a text.
  const auto& all = languages.available();
  ASSERT_FALSE(all.empty());
  for (const auto& l : all) {
    for (const auto& [key, text] : all.front().texts) {
      EXPECT_EQ(l.texts.count(key), 1u) << l.code << " lacks " << key;
    }
    EXPECT_EQ(l.texts.size(), all.front().texts.size()) << l.code;
  }
}

TEST_F(LanguageFilesTest, TextsFitTheirLinesInTheSurfaceFonts) {
  // Given each text with what stands around it on its line, should fit the line's
  // width in the surface's font at the screen's DPI.
  QWidget probe;
  double dpi = probe.logicalDpiX();
  QFontMetrics body(widgets::BodyFont(), &probe);
  QFontMetrics heading(widgets::HeadingFont(), &probe);
  for (const auto& l : languages.available()) {
    for (const KeyUse& use : KeysInUse()) {
      auto it = l.texts.find(use.key);
      if (it == l.texts.end()) continue;  // reported above
      QString line = QString::fromStdString(use.before + it->second + use.after);
      int width = (use.heading ? heading : body).horizontalAdvance(line);
      int room = widgets::TwipsToPixels(use.width_twips, dpi);
      EXPECT_LE(width, room) << l.code << " " << use.key << ": \"" << line.toStdString() << "\" is "
                             << width << " px, the line " << room << " px";
    }
  }
}

}  // namespace
}  // namespace vk
