#pragma once

#include <cstdint>
#include <string>

#include "control/records.h"
#include "support/context.h"

namespace vk {

// Indicator colours, &H00BBGGRR.
inline constexpr int32_t kColourBlack = 0x000000;
inline constexpr int32_t kColourGreen = 0x008000;
inline constexpr int32_t kColourYellow = 0x00FFFF;
inline constexpr int32_t kColourDarkRed = 0x0000C0;
// Button colours.
inline constexpr int32_t kColourButtonGrey = 0xC0C0C0;
inline constexpr int32_t kColourButtonRed = 0x0000FF;

/// The indicator colour of an interface state.
int32_t IndicatorColour(int16_t state);

/// Brings indicator and the two status labels up to date, writing only what
/// changed; the error label only once r.ErrorLineNumber is not 0. Then lets
/// pending events run through `pump` (when given).
void Anzeigen(InterfaceStateRecord& r, const Context& context, MessagePump* pump);

}  // namespace vk
