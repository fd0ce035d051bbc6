// The language files on any content (the input is a file): its good lines give texts
// whose keys begin with '@', without blanks around keys and texts, and a file with bad
// lines says which; then the texts the programs look up, patterns included, come from it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "platform/language/languages.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  vk::Languages::Language language;
  language.code = "xx";
  std::string error;
  const bool whole = vk::Languages::Parse(content, language, error);
  vk::fuzz::Check(whole || !error.empty(), "a file with bad lines says why");
  // A file that gave nothing is skipped; one that is kept has a name.
  if (whole || !language.texts.empty() || !language.patterns.empty()) {
    vk::fuzz::Check(!language.name.empty(), "a language has a name");
  }
  for (const auto& [key, text] : language.texts) {
    vk::fuzz::Check(!key.empty() && key[0] == '@', "keys begin with '@'");
    vk::fuzz::Check(vk::Trim(key) == key && vk::Trim(text) == text, "keys and texts trimmed");
  }

  // As a host loads it, beside a good file, and the lookups of the programs' keys.
  static const std::string folder = [] {
    const std::string f = vk::fuzz::ScratchFile("lang");
    std::filesystem::create_directories(f);
    vk::fuzz::Write(f + "/aa.lang", "name = Good\n@Varkelon.State.3 = in order\n");
    return f;
  }();
  vk::fuzz::Write(folder + "/xx.lang", content);
  vk::Languages languages;
  std::vector<std::string> warnings;
  vk::fuzz::Check(languages.LoadFolder(folder, error, &warnings), "a good file keeps the folder");
  if (!languages.SetCurrent("xx")) return 0;
  for (const char* key :
       {"@Varkelon.State.3", "@RazoZovuriviz.System.11", "@Varkelon.M1.Part1.0",
        "@Varkelon.Machine_with_a_long_designation-2.Part12345.32767", "@", "@{name}"}) {
    languages.Text(key);
  }
  return 0;
}
