#pragma once

#include <string>

#include "platform/language/languages.h"

namespace vk {

// The operator's language survives a restart: it is kept as "Language" in the
// section "Panel" of the settings file the control uses (an INI file shared with
// it; every other line of the file is kept).

/// The stored language code, or the empty text when there is none.
std::string LoadLanguageSetting(const std::string& settings_file);

/// Stores `code`; false when the file cannot be written, or for a code that could not
/// be read back as it is (empty, blanks at an end, control characters, more than
/// 254 characters). A refused code leaves the file as it was.
bool SaveLanguageSetting(const std::string& settings_file, const std::string& code);

/// Switches `languages` to the stored language. False, with nothing changed, when
/// none is stored or the texts do not hold it (a language file since removed).
bool RestoreLanguageSetting(Languages& languages, const std::string& settings_file);

/// From now on stores every change of language. Returns the listener's id, for
/// Languages::RemoveListener.
int KeepLanguageSetting(Languages& languages, const std::string& settings_file);

}  // namespace vk
