#include "display/indicator.h"

namespace vk {

int32_t IndicatorColour(int16_t) { return kColourBlack; }

void Anzeigen(InterfaceStateRecord&, const std::string&, MessagePump*) {}

}  // namespace vk
