#pragma once

#include <cstdint>
#include <string>

#include "control/records.h"
#include "support/context.h"

namespace vk {

/// Shows `text` on the communication line: the key between the first two "$$$"
/// markers is replaced by its language text (fetched only when the key changed or
/// with `force`), the inputs are stored for recomposition, and the shown text is
/// logged with kind "K" when `level` >= 0 and r.LogfileLevel >= level.
void SetzeKommZeile(const std::string& text, DateTime time, int16_t level, bool force,
                    InterfaceStateRecord& r, const Context& context, LanguageSelector* language);

/// As SetzeKommZeile for the error line, composed as "#" + number + ": " + text and
/// logged with kind "E" (which turns the log-file button red).
void SetzeFehlerZeile(const std::string& text, DateTime time, int16_t number, int16_t level,
                      bool force, InterfaceStateRecord& r, const Context& context,
                      LanguageSelector* language);

/// The language text of a key that contains "@"; any other key unchanged.
std::string HoleIndexText(const std::string& key, const Context& context,
                          LanguageSelector* language);

/// Seconds as "MM:SS" with at least two digits each (75 -> "01:15"), fractions
/// dropped. Minutes are not limited to 16 bits: 36000 gives "600:00" without a
/// report. A negative number shows its size with a minus sign (-75 -> "-01:15";
/// under a second -> "00:00"). Input that is no finite number of exact whole
/// seconds (NaN, infinity, 2^53 or more) is reported as error 6 and gives "00:00".
std::string ZeitString(double seconds, const Context& context);

}  // namespace vk
