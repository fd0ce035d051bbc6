#pragma once

#include <functional>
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

/// Looks up an environment variable; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

/// The language of `languages` that the environment asks for, as gettext reads it:
/// the first set (non-empty) of LC_ALL, LC_MESSAGES and LANG is the locale; unless
/// that is exactly C or POSIX (or unset), the list in LANGUAGE ("de_AT:de:en") comes
/// before it, so under LANG=C.UTF-8 LANGUAGE=de selects German. Each entry matches a code with its
/// codeset and modifier removed
/// ("de_DE.UTF-8@euro" is "de_DE"), first whole ("de_DE", also written "de-DE",
/// in any case), then by its language alone ("de"). Empty when nothing matches.
/// `lookup` defaults to the process's environment.
std::string EnvironmentLanguage(const Languages& languages, const EnvironmentLookup& lookup = {});

/// Switches `languages` to the language a host starts in: the one kept in the
/// settings file; else EnvironmentLanguage; else English ("en") when there is a
/// file for it; else the first (where Languages starts). Nothing is stored: only an
/// operator's choice is kept. Returns the current code.
std::string ChooseStartingLanguage(Languages& languages, const std::string& settings_file,
                                   const EnvironmentLookup& lookup = {});

/// From now on stores every change of language; `failed`, when given, hears of each
/// code that could not be stored. Returns the listener's id, for
/// Languages::RemoveListener.
int KeepLanguageSetting(Languages& languages, const std::string& settings_file,
                        std::function<void(const std::string& code)> failed = nullptr);

}  // namespace vk
