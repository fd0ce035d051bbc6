#include "platform/language/language_setting.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <vector>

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

/// Lower case, '-' as '_': "pt-BR" and "pt_br" name the same language.
std::string Normalised(const std::string& code) {
  std::string n;
  for (char c : code) {
    n += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return n;
}

/// "de_DE.UTF-8@euro" -> "de_DE".
std::string WithoutCodeset(const std::string& entry) {
  return entry.substr(0, entry.find_first_of(".@"));
}

bool IsPosixLocale(const std::string& locale) {
  std::string base = WithoutCodeset(locale);
  return base.empty() || base == "C" || base == "POSIX";
}

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> entries;
  size_t start = 0;
  for (;;) {
    size_t colon = list.find(':', start);
    std::string entry = list.substr(start, colon - start);
    if (!entry.empty()) entries.push_back(entry);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return entries;
}

/// The code of `languages` matching one entry of the environment, or empty.
std::string Match(const Languages& languages, const std::string& entry) {
  std::string wanted = Normalised(WithoutCodeset(entry));
  if (wanted.empty() || IsPosixLocale(WithoutCodeset(entry))) return "";
  for (const std::string& candidate : {wanted, wanted.substr(0, wanted.find('_'))}) {
    for (const Languages::Language& l : languages.available()) {
      if (Normalised(l.code) == candidate) return l.code;
    }
  }
  return "";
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

std::string EnvironmentLanguage(const Languages& languages, const EnvironmentLookup& lookup) {
  auto get = [&](const char* name) -> std::string {
    const char* value = lookup ? lookup(name) : std::getenv(name);
    return value ? value : "";
  };
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = get(name);
    if (!locale.empty()) break;
  }
  std::vector<std::string> entries;
  // gettext ignores LANGUAGE in the C locale only: a program run with LC_ALL=C speaks
  // English, but "C.UTF-8" (Debian's default LANG) is another locale, and there
  // LANGUAGE=de alone asks for German.
  if (locale != "" && locale != "C" && locale != "POSIX") entries = SplitList(get("LANGUAGE"));
  entries.push_back(locale);
  for (const std::string& entry : entries) {
    std::string code = Match(languages, entry);
    if (!code.empty()) return code;
  }
  return "";
}

std::string ChooseStartingLanguage(Languages& languages, const std::string& settings_file,
                                   const EnvironmentLookup& lookup) {
  if (RestoreLanguageSetting(languages, settings_file)) return languages.current();
  std::string code = EnvironmentLanguage(languages, lookup);
  if (code.empty()) code = "en";
  if (code != languages.current()) languages.SetCurrent(code);  // unknown: stays at the first
  return languages.current();
}

int KeepLanguageSetting(Languages& languages, const std::string& settings_file,
                        std::function<void(const std::string& code)> failed) {
  return languages.AddListener([&languages, settings_file, failed](int32_t) {
    if (!SaveLanguageSetting(settings_file, languages.current()) && failed) {
      failed(languages.current());
    }
  });
}

}  // namespace vk
