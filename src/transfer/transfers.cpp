#include "transfer/transfers.h"

namespace vk {

void DatenOrvitoPLC(const std::string&, OrviDataAccess*, InterfaceStateRecord&, DataPointTable&,
                    LanguageSelector*, const std::string&) {}

bool CheckVar(const Value&, int16_t, const std::string&) { return true; }

bool AuftragszählerGleich(const Value&, const Value&, const std::string&) { return true; }

void DatenPLCtoOrvi(OrviDataAccess*, InterfaceStateRecord&, DataPointTable&, LanguageSelector*,
                    const std::string&) {}

}  // namespace vk
