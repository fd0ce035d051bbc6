#include "cycle/data_step.h"

namespace vk {

bool SchrittDaten(InterfaceStateRecord&, LanguageSelector*) { return false; }

int16_t StatusCodeFor(int16_t, int16_t) { return 0; }

void StatusAuswerten(InterfaceStateRecord&, StationRecord&, StationRecord&, const std::string&) {}

}  // namespace vk
