#include "platform/language/language_setting.h"

#include <string>

#include "platform/language/languages.h"
#include "qt_test_app.h"

namespace vk {
namespace {

class LanguageSettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qttest::WriteText(dir.File("de.lang"), "name = Deutsch\n@K = Wort\n");
    qttest::WriteText(dir.File("en.lang"), "name = English\n@K = word\n");
    std::string error;
    ASSERT_TRUE(languages.LoadFolder(dir.path.string(), error)) << error;
  }
  qttest::ScratchDir dir;
  std::string ini = dir.File("DI_Varkelon.ini");
  Languages languages;
};

TEST_F(LanguageSettingTest, TheChosenLanguageSurvivesARestart) {
  // Given the operator's choice stored while the panel ran, should start the next
  // panel (a fresh Languages) in that language, keeping the control's own settings.
  qttest::WriteText(ini, "[General]\nLogfileLevel=2\n; the control's settings\n");
  int listener = KeepLanguageSetting(languages, ini);
  ASSERT_TRUE(languages.SetCurrent("en"));
  languages.RemoveListener(listener);
  EXPECT_EQ(LoadLanguageSetting(ini), "en");
  std::string content = qttest::ReadText(ini);
  EXPECT_NE(content.find("LogfileLevel=2"), std::string::npos) << content;
  EXPECT_NE(content.find("; the control's settings"), std::string::npos) << content;
  EXPECT_NE(content.find("[Panel]"), std::string::npos) << content;

  Languages next;
  std::string error;
  ASSERT_TRUE(next.LoadFolder(dir.path.string(), error)) << error;
  ASSERT_EQ(next.current(), "de");  // the first file, before the setting is applied
  EXPECT_TRUE(RestoreLanguageSetting(next, ini));
  EXPECT_EQ(next.current(), "en");
  EXPECT_EQ(next.Text("@K"), "word");
}

TEST_F(LanguageSettingTest, SaveThenLoadGivesTheCodeBack) {
  // Given codes written one after the other, should read back the last one each time.
  for (const std::string code : {"de", "en", "pt-BR", "de"}) {
    EXPECT_TRUE(SaveLanguageSetting(ini, code)) << code;
    EXPECT_EQ(LoadLanguageSetting(ini), code);
  }
}

TEST_F(LanguageSettingTest, NothingStoredOrAGoneLanguageChangesNothing) {
  // Given no file, no entry, or a language whose file was since removed, should keep
  // the current language and say that nothing was restored.
  EXPECT_EQ(LoadLanguageSetting(dir.File("missing.ini")), "");
  EXPECT_FALSE(RestoreLanguageSetting(languages, dir.File("missing.ini")));
  qttest::WriteText(ini, "[General]\nLogfileLevel=1\n");
  EXPECT_FALSE(RestoreLanguageSetting(languages, ini));
  qttest::WriteText(ini, "[Panel]\nLanguage=fr\n");
  int changes = 0;
  languages.AddListener([&](int32_t) { ++changes; });
  EXPECT_FALSE(RestoreLanguageSetting(languages, ini));
  EXPECT_EQ(languages.current(), "de");
  EXPECT_EQ(changes, 0);
}

TEST_F(LanguageSettingTest, ACodeThatCannotBeReadBackIsRefused) {
  // Given codes that would not read back as written (or would add a line to the
  // shared file), should refuse them and leave the file as it was.
  const std::string before = "[Panel]\nLanguage=de\n";
  qttest::WriteText(ini, before);
  static const std::string bad[] = {
      "", " en", "en ", "en\n[General]\nLogfileLevel=3", "en\r", "\"en\"", std::string(255, 'x'),
  };
  for (const std::string& code : bad) {
    EXPECT_FALSE(SaveLanguageSetting(ini, code)) << code;
    EXPECT_EQ(qttest::ReadText(ini), before) << code;
  }
  EXPECT_EQ(LoadLanguageSetting(ini), "de");
}

TEST_F(LanguageSettingTest, AnUnwritableFileIsReportedAsNotSaved) {
  // Given a settings path in a folder that does not exist, should report false and
  // create nothing.
  std::string nowhere = dir.File("no-such-folder/DI_Varkelon.ini");
  EXPECT_FALSE(SaveLanguageSetting(nowhere, "en"));
  EXPECT_FALSE(std::filesystem::exists(nowhere));
}

}  // namespace
}  // namespace vk
