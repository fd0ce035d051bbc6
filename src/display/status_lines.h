#pragma once

#include <cstdint>
#include <string>

#include "control/records.h"

namespace vk {

/// Shows `text` on the communication line: the key between the first two "$$$"
/// markers is replaced by its language text (fetched only when the key changed or
/// with `force`), the inputs are stored for recomposition, and the shown text is
/// logged with kind "K" when `level` >= 0 and r.LogfileLevel >= level.
void SetzeKommZeile(const std::string& text, DateTime time, int16_t level, bool force,
                    InterfaceStateRecord& r, const std::string& context,
                    LanguageSelector* language);

/// As SetzeKommZeile for the error line, composed as "#" + number + ": " + text and
/// logged with kind "E" (which turns the log-file button red).
void SetzeFehlerZeile(const std::string& text, DateTime time, int16_t number, int16_t level,
                      bool force, InterfaceStateRecord& r, const std::string& context,
                      LanguageSelector* language);

/// The language text of a key that contains "@"; any other key unchanged.
std::string HoleIndexText(const std::string& key, const std::string& context,
                          LanguageSelector* language);

/// Seconds as "MM:SS" with at least two digits each (75 -> "01:15").
std::string ZeitString(double seconds, const std::string& context);

}  // namespace vk
