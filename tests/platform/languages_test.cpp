// The language files as the hosts load them: faults in one file leave the others
// working, and patterns give the texts of keys no file names.

#include "platform/language/languages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test.h"

namespace vk::test {
namespace {

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

class LanguagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir.File("de.lang"), "name = Deutsch\n@K = Wort\n");
    WriteFile(dir.File("en.lang"), "name = English\n@K = word\n");
  }
  bool Load() {
    warnings.clear();
    std::string error;
    bool ok = languages.LoadFolder(dir.path.string(), error, &warnings);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  std::vector<std::string> Codes() const {
    std::vector<std::string> codes;
    for (const auto& l : languages.available()) codes.push_back(l.code);
    return codes;
  }
  TempDir dir;
  Languages languages;
  std::vector<std::string> warnings;
};

TEST_F(LanguagesTest, AFileWithBadLinesKeepsItsGoodOnesAndTheOthersWork) {
  // Given a French file with two malformed lines among good ones, should load every
  // language, keep French's good texts, and warn once naming the file and the lines.
  WriteFile(dir.File("fr.lang"),
            "name = Français\n@K = mot\nthis line has no equals sign\n\n@L = autre\n"
            "K2 = no at sign\n");
  ASSERT_TRUE(Load());
  EXPECT_EQ(Codes(), (std::vector<std::string>{"de", "en", "fr"}));
  ASSERT_EQ(warnings.size(), 1u) << Joined(warnings);
  EXPECT_NE(warnings[0].find(dir.File("fr.lang")), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("line 3"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("line 6"), std::string::npos) << warnings[0];
  ASSERT_TRUE(languages.SetCurrent("fr"));
  EXPECT_EQ(languages.Text("@K"), "mot");
  EXPECT_EQ(languages.Text("@L"), "autre");
  ASSERT_TRUE(languages.SetCurrent("de"));
  EXPECT_EQ(languages.Text("@K"), "Wort");
}

TEST_F(LanguagesTest, AFileThatCannotBeUsedIsSkippedWithAWarning) {
  // Given a file saved as UTF-16 and one of nothing but bad lines, should skip each
  // with one warning saying why, and load the others.
  static const struct {
    const char* name;
    std::string content;
    const char* why;
  } cases[] = {
      {"fr.lang", std::string("\xFF\xFEn\0a\0m\0e\0", 10), "UTF-16"},
      {"it.lang", "garbage\nmore garbage\n", "line 1"},
  };
  for (const auto& c : cases) WriteFile(dir.File(c.name), c.content);
  ASSERT_TRUE(Load());
  EXPECT_EQ(Codes(), (std::vector<std::string>{"de", "en"}));
  ASSERT_EQ(warnings.size(), 2u) << Joined(warnings);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(warnings[i].find(dir.File(cases[i].name)), std::string::npos) << warnings[i];
    EXPECT_NE(warnings[i].find("skipped"), std::string::npos) << warnings[i];
    EXPECT_NE(warnings[i].find(cases[i].why), std::string::npos) << warnings[i];
  }
}

TEST_F(LanguagesTest, AFifoNamedLikeALanguageFileIsSkippedAtOnce) {
  // Given a FIFO named xx.lang among the files, should skip it with a warning that says
  // what it is, without waiting for a writer, and load the others.
  ASSERT_EQ(0, ::mkfifo(dir.File("xx.lang").c_str(), 0666));
  ::alarm(20);  // a load that waits on the FIFO ends the test instead of hanging it
  ASSERT_TRUE(Load());
  ::alarm(0);
  EXPECT_EQ(Codes(), (std::vector<std::string>{"de", "en"}));
  ASSERT_EQ(warnings.size(), 1u) << Joined(warnings);
  EXPECT_NE(warnings[0].find(dir.File("xx.lang") + " (it is not a regular file); it is skipped"),
            std::string::npos)
      << warnings[0];
}

TEST_F(LanguagesTest, NoUsableFileAtAllIsAnError) {
  // Given only files that cannot be used, should fail with a message, not start mute.
  TempDir other;
  WriteFile(other.File("xx.lang"), "garbage\n");
  std::string error;
  std::vector<std::string> found;
  EXPECT_FALSE(languages.LoadFolder(other.path.string(), error, &found));
  EXPECT_NE(error.find(other.path.string()), std::string::npos) << error;
  EXPECT_EQ(found.size(), 1u);
}

TEST_F(LanguagesTest, APatternGivesTheTextOfEveryKeyOfItsForm) {
  // Given a pattern for the headings, should give every station a heading with its
  // number, let a key the file names win, and leave keys of another form alone.
  WriteFile(dir.File("en.lang"),
            "name = English\n@Varkelon.{machine}.Part{N}.0 = Inspection station {N}\n"
            "@Varkelon.M1.Part2.0 = Weighing station\n"
            "@Varkelon.State.{code} = station error {code} {unknown}\n");
  ASSERT_TRUE(Load());
  ASSERT_TRUE(warnings.empty()) << Joined(warnings);
  ASSERT_TRUE(languages.SetCurrent("en"));
  static const struct {
    const char* key;
    const char* text;
  } cases[] = {
      {"@Varkelon.M1.Part5.0", "Inspection station 5"},
      {"@Varkelon.M1.Part2.0", "Weighing station"},
      {"@Varkelon.L1.M2.Part-3.0", "Inspection station -3"},
      {"@Varkelon.M1.Part.0", "@Varkelon.M1.Part.0"},      // a placeholder takes something
      {"@Varkelon.M1.Part5.01", "@Varkelon.M1.Part5.01"},  // the whole key must match
      {"@Varkelon.State.53", "station error 53 {unknown}"},
      {"@Other.Key", "@Other.Key"},
  };
  for (const auto& c : cases) EXPECT_EQ(languages.Text(c.key), c.text) << c.key;
  ASSERT_TRUE(languages.SetCurrent("de"));
  EXPECT_EQ(languages.Text("@Varkelon.M1.Part5.0"), "@Varkelon.M1.Part5.0")
      << "a pattern serves its own language only";
}

TEST_F(LanguagesTest, APatternOfManyPlaceholdersAnswersLikeAnyOther) {
  // Given a pattern of a dozen placeholders (a careless or hostile file), a key of its
  // form should get its text and any other key itself, at once: trying every way to
  // split a key among the placeholders would hold the UI thread for hours.
  WriteFile(dir.File("en.lang"),
            "name = English\n@{a}{b}{c}{d}{e}{f}{g}{h}{i}{j}{k}{l}Z = {a}-{l}\n"
            "@{a}.{b}.{c}.{d}.{e}.{f}.{g}.{h}.{i}.{j}.{k}.{l} = {b} {l}\n");
  ASSERT_TRUE(Load());
  ASSERT_TRUE(languages.SetCurrent("en"));
  static const struct {
    const char* key;
    const char* text;
  } cases[] = {
      {"@Varkelon.Machine_with_a_long_designation-2.Part12345.32767",
       "@Varkelon.Machine_with_a_long_designation-2.Part12345.32767"},
      {"@abcdefghijklZ", "a-l"},
      {"@abcdefghijkllllZ", "a-llll"},  // the earlier placeholders take the least
      {"@1.2.3.4.5.6.7.8.9.10.11.12", "2 12"},
      {"@1.2.3.4.5.6.7.8.9.10.11", "@1.2.3.4.5.6.7.8.9.10.11"},
  };
  for (const auto& c : cases) EXPECT_EQ(languages.Text(c.key), c.text) << c.key;
}

}  // namespace
}  // namespace vk::test
