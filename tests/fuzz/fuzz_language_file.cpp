// The language file parser on any content: it either names the bad line or gives texts
// whose keys begin with '@', without blanks around keys and texts.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/language/languages.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  vk::Languages::Language language;
  language.code = "xx";
  std::string error;
  if (!vk::Languages::Parse(content, language, error)) {
    vk::fuzz::Check(error.rfind("line ", 0) == 0, "an error names its line");
    return 0;
  }
  vk::fuzz::Check(!language.name.empty(), "a language has a name");
  for (const auto& [key, text] : language.texts) {
    vk::fuzz::Check(!key.empty() && key[0] == '@', "keys begin with '@'");
    vk::fuzz::Check(vk::Trim(key) == key && vk::Trim(text) == text, "keys and texts trimmed");
  }
  return 0;
}
