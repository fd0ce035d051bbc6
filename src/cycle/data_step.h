#pragma once

#include <string>

#include "control/records.h"
#include "support/context.h"

namespace vk {

/// Asks the server for the station's error status, shows its message on the error
/// line and sets r.State. True when the station is in order (State 1, status 1). A
/// status without a code of its own (see StatusCodeFor) shows error 50 naming it.
bool SchrittDaten(InterfaceStateRecord& r, LanguageSelector* language);

/// The status code of an interface state. In State 4 it is 50 + ErrorStatus, or 50
/// (no status) for a status whose 50 + ErrorStatus would leave 50 to 32767 (a negative
/// one, or one above 32717): no code below 50 can stand for a station error.
int16_t StatusCodeFor(int16_t state, int16_t error_status);

/// Keeps the PLC's status variable equal to the code of the current state: reads
/// it on every pass, writes on a change or a disagreement (previous -1 forces it).
void StatusAuswerten(InterfaceStateRecord& r, StationRecord& current, StationRecord& previous,
                     const Context& context);

}  // namespace vk
