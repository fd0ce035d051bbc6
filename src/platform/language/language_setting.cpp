#include "platform/language/language_setting.h"

#include <cstddef>
#include <cstdint>
#include <exception>

#include "support/settings.h"

namespace vk {

namespace {

constexpr const char* kSection = "Panel";
constexpr const char* kKey = "Language";
constexpr size_t kMaxLength = 254;  // what a profile read gives back at most

bool Storable(const std::string& code) {
  if (code.empty() || code.size() > kMaxLength) return false;
  if (code.front() == ' ' || code.front() == '\t' || code.back() == ' ' || code.back() == '\t') {
    return false;  // the read trims blanks
  }
  if (code.front() == '"' || code.front() == '\'') return false;  // reads may strip quotes
  for (unsigned char c : code) {
    if (c < 0x20 || c == 0x7F) return false;  // a line break would add a line to the file
  }
  return true;
}

}  // namespace

std::string LoadLanguageSetting(const std::string& settings_file) {
  std::string code;
  try {
    profile::GetString(kSection, kKey, "", code, static_cast<int32_t>(kMaxLength + 1),
                       settings_file);
  } catch (const std::exception&) {
    return "";  // an unreadable setting is no setting: the panel starts in its default
  }
  return code;
}

bool SaveLanguageSetting(const std::string& settings_file, const std::string& code) {
  if (!Storable(code)) return false;
  try {
    return profile::WriteString(kSection, kKey, code, settings_file);
  } catch (const std::exception&) {
    return false;
  }
}

bool RestoreLanguageSetting(Languages& languages, const std::string& settings_file) {
  std::string code = LoadLanguageSetting(settings_file);
  if (code.empty()) return false;
  if (code == languages.current()) return true;
  return languages.SetCurrent(code);
}

int KeepLanguageSetting(Languages& languages, const std::string& settings_file) {
  return languages.AddListener([&languages, settings_file](int32_t) {
    SaveLanguageSetting(settings_file, languages.current());
  });
}

}  // namespace vk
