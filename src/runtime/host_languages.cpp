/*
 * Finds the language files below the running module's library folder, loads them, then lets the
 * module's settings file decide the starting language.
 */
#include "runtime/host_languages.h"

#include <filesystem>

#include "platform/environment.h"
#include "platform/language/language_setting.h"

namespace vk::runtime {

std::string LanguageFolder() {
  return (std::filesystem::path(Env().module->LibraryFolder()) / "lang").string();
}

std::string LoadHostLanguages(Languages& languages, std::vector<std::string>& warnings) {
  std::string error;
  warnings.clear();
  if (!languages.LoadFolder(LanguageFolder(), error, &warnings)) return error;
  // Runs after a successful load, since it picks among the languages loaded.
  ChooseStartingLanguage(languages, Env().module->SettingsFile());
  return "";
}

}  // namespace vk::runtime
