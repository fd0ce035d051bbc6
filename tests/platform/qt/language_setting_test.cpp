#include "platform/language/language_setting.h"

#include <map>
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

/// An environment of its own for each case: only the given variables are set.
EnvironmentLookup Only(const std::map<std::string, std::string>& variables) {
  return [variables](const char* name) -> const char* {
    auto it = variables.find(name);
    return it == variables.end() ? nullptr : it->second.c_str();
  };
}

class StartingLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* code : {"de", "en", "fr", "pt-BR", "pt"}) {
      qttest::WriteText(dir.File(std::string(code) + ".lang"), "@K = " + std::string(code) + "\n");
    }
    std::string error;
    ASSERT_TRUE(languages.LoadFolder(dir.path.string(), error)) << error;
  }
  qttest::ScratchDir dir;
  std::string ini = dir.File("DI_Varkelon.ini");
  Languages languages;
};

TEST_F(StartingLanguageTest, TheEnvironmentNamesTheLanguageAsGettextReadsIt) {
  // Given the locale variables of a user's environment, should find the language
  // file they ask for: the first set of LC_ALL, LC_MESSAGES, LANG; LANGUAGE's list
  // before it unless the locale is C or POSIX exactly (C.UTF-8 is not); codeset and
  // modifier ignored.
  static const struct {
    std::map<std::string, std::string> environment;
    const char* expected;
  } cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, "de"},
      {{{"LANG", "de_AT.ISO-8859-1@euro"}}, "de"},
      {{{"LANG", "fr"}}, "fr"},
      {{{"LANG", "pt_BR.UTF-8"}}, "pt-BR"},
      {{{"LANG", "PT-br"}}, "pt-BR"},
      {{{"LANG", "pt_PT.UTF-8"}}, "pt"},
      {{{"LC_MESSAGES", "fr_FR.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, "fr"},
      {{{"LC_ALL", "de_CH.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, "de"},
      {{{"LC_ALL", ""}, {"LANG", "de_DE.UTF-8"}}, "de"},
      {{{"LANGUAGE", "it:fr:de"}, {"LANG", "de_DE.UTF-8"}}, "fr"},
      {{{"LANGUAGE", "it"}, {"LANG", "de_DE.UTF-8"}}, "de"},
      {{{"LANGUAGE", "fr"}, {"LC_ALL", "C"}}, ""},
      {{{"LANGUAGE", "fr"}, {"LANG", "C.UTF-8"}}, "fr"},  // Debian's default LANG
      {{{"LANGUAGE", "de"}, {"LC_ALL", "C.UTF-8"}}, "de"},
      {{{"LANGUAGE", "de"}, {"LANG", "POSIX"}}, ""},
      {{{"LANGUAGE", "fr"}}, ""},
      {{{"LANG", "POSIX"}}, ""},
      {{{"LANG", "ja_JP.UTF-8"}}, ""},
      {{{"LANG", ".UTF-8"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.environment) shown += name + "=" + value + " ";
    EXPECT_EQ(EnvironmentLanguage(languages, Only(c.environment)), c.expected) << shown;
  }
}

TEST_F(StartingLanguageTest, KeptChoiceThenEnvironmentThenEnglishThenTheFirst) {
  // Given what is kept and what the environment asks for, should start in the kept
  // language, else the environment's, else English, else the first file; and store
  // nothing that the operator did not choose.
  qttest::WriteText(ini, "[Panel]\nLanguage=fr\n");
  EXPECT_EQ(ChooseStartingLanguage(languages, ini, Only({{"LANG", "de_DE.UTF-8"}})), "fr");
  EXPECT_EQ(languages.Text("@K"), "fr");

  qttest::WriteText(ini, "[Panel]\nLanguage=gone\n");
  EXPECT_EQ(ChooseStartingLanguage(languages, ini, Only({{"LANG", "de_DE.UTF-8"}})), "de");
  EXPECT_EQ(ChooseStartingLanguage(languages, ini, Only({{"LANG", "ja_JP.UTF-8"}})), "en");
  EXPECT_EQ(ChooseStartingLanguage(languages, dir.File("none.ini"), Only({})), "en");
  EXPECT_EQ(LoadLanguageSetting(ini), "gone");
  EXPECT_FALSE(std::filesystem::exists(dir.File("none.ini")));

  qttest::ScratchDir without_english;
  qttest::WriteText(without_english.File("it.lang"), "@K = it\n");
  qttest::WriteText(without_english.File("nl.lang"), "@K = nl\n");
  Languages other;
  std::string error;
  ASSERT_TRUE(other.LoadFolder(without_english.path.string(), error)) << error;
  EXPECT_EQ(ChooseStartingLanguage(other, ini, Only({{"LANG", "ja_JP.UTF-8"}})), "it");
}

}  // namespace
}  // namespace vk
