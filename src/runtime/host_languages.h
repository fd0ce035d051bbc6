#pragma once

#include <string>
#include <vector>

#include "platform/language/languages.h"

namespace vk::runtime {

/// "<library folder>/lang": where a host's language files lie.
std::string LanguageFolder();

/// Loads the language files of LanguageFolder() into `languages` and switches to the
/// starting language (ChooseStartingLanguage: the operator's kept choice, else the
/// environment's, else English, else the first). When there are no files (or they
/// cannot be read) the texts stay empty, so every key shows as itself, and the reason
/// comes back; empty when they loaded. Files skipped in part or whole go to
/// `warnings`, one message each.
std::string LoadHostLanguages(Languages& languages, std::vector<std::string>& warnings);

}  // namespace vk::runtime
