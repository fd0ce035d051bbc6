#include <QFontMetrics>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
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

TEST_F(LanguageFilesTest, AStationTheFilesDoNotNameReadsRight) {
  // Given stations no line of the files names, each heading should read as an
  // inspection station with its number, in every language, while a named one keeps
  // its own line.
  static const struct {
    const char* code;
    const char* key;
    const char* text;
  } cases[] = {
      {"en", "@Varkelon.M1.Part5.0", "Inspection station 5"},
      {"en", "@Varkelon.L2.M7.Part12.0", "Inspection station 12"},
      {"de", "@Varkelon.M1.Part5.0", "Prüfstation 5"},
      {"de", "@Varkelon.M1.Part1.0", "Prüfstation 1"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(languages.SetCurrent(c.code));
    EXPECT_EQ(languages.Text(c.key), c.text) << c.code << " " << c.key;
  }
}

TEST_F(LanguageFilesTest, EveryWordOfTheProgramsHasATextInEveryLanguage) {
  // Given every text key written in the programs' sources, and the state words of
  // every status code, each language should give a text of its own, never the key.
  namespace fs = std::filesystem;
  const fs::path source = fs::path(VARKELON_TEST_DATA).parent_path().parent_path();
  std::set<std::string> keys;
  for (const char* folder : {"apps", "src"}) {
    for (const auto& entry : fs::recursive_directory_iterator(source / folder)) {
      if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
      std::ifstream in(entry.path());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      static const std::regex quoted("\"(@Varkelon\\.[A-Za-z]+\\.[A-Za-z.]+)\"");
      for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) {
        keys.insert((*it)[1].str());
      }
    }
  }
  ASSERT_GT(keys.size(), 30u) << "the sources' keys were not found";
  for (int code : {0, 1, 2, 3, 4, 5, 50, 52, 53, 54})
    keys.insert("@Varkelon.State." + std::to_string(code));
  for (const auto& l : languages.available()) {
    ASSERT_TRUE(languages.SetCurrent(l.code));
    for (const std::string& key : keys) {
      std::string text = languages.Text(key);
      EXPECT_NE(text, key) << l.code << " lacks " << key;
      EXPECT_FALSE(text.empty()) << l.code << " " << key;
    }
  }
}

TEST_F(LanguageFilesTest, TheStepMachinesWordsSayWhatIsTrueAtEachMoment) {
  // Given the keys the step machine shows while it waits (after a failed connection
  // attempt, during the test wait, at the hand-over back to the data step while the
  // station is still down), no text should claim a connection or a running exchange,
  // nor use the German wording that reads badly.
  static const struct {
    const char* code;
    const char* key;
    std::vector<std::string> untrue;
  } cases[] = {
      {"en", "@RazoZovuriviz.System.12", {"Connecting"}},
      {"en", "@RazoZovuriviz.System.13", {"running", "Connected"}},
      {"en", "@RazoZovuriviz.System.14", {"running", "Connected"}},
      {"de", "@RazoZovuriviz.System.12", {"Verbindungsaufbau"}},
      {"de", "@RazoZovuriviz.System.13", {"Datenversuch", "läuft"}},
      {"de", "@RazoZovuriviz.System.14", {"läuft", "Verbunden"}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(languages.SetCurrent(c.code));
    const std::string text = languages.Text(c.key);
    for (const std::string& word : c.untrue) {
      EXPECT_EQ(text.find(word), std::string::npos) << c.code << " " << c.key << ": " << text;
    }
  }
}

}  // namespace
}  // namespace vk
