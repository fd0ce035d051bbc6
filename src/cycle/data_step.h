#pragma once

#include <string>

#include "control/records.h"

namespace vk {

/// Asks the server for the station's error status, shows its message on the error
/// line and sets r.State. True when the station is in order (State 1, status 1).
bool SchrittDaten(InterfaceStateRecord& r, LanguageSelector* language);

/// The status code of an interface state (may raise error 6 for 50 + ErrorStatus).
int16_t StatusCodeFor(int16_t state, int16_t error_status);

/// Keeps the PLC's status variable equal to the code of the current state: reads
/// it on every pass, writes on a change or a disagreement (previous -1 forces it).
void StatusAuswerten(InterfaceStateRecord& r, StationRecord& current, StationRecord& previous,
                     const std::string& context);

}  // namespace vk
