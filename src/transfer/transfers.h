#pragma once

#include <string>

#include "control/records.h"
#include "support/context.h"

namespace vk {

/// The transfer-fault key, spelled as the language texts hold it.
inline constexpr const char* kTransferFaultKey = "$$$@RazoZovurIviz.Status.5$$$";

/// Carries the station's arrays from the server to the PLC: the entry whose
/// ToPlcServerName matches `name` (any letter case), or every entry for "All".
/// A PLC array write that fails is reported, not repeated, and sets
/// r.ToPlcWriteFailed, so that the next data step makes the full transfer.
void DatenOrvitoPLC(const std::string& name, OrviDataAccess* access, InterfaceStateRecord& r,
                    DataPointTable& table, LanguageSelector* language, const Context& context);

/// True when `value` is an array whose highest index is at least `dimension`;
/// false for empty; a non-array is reported and passes (true).
bool CheckVar(const Value& value, int16_t dimension, const Context& context);

/// True when `array` carries `counter`: element 0 for a 16-bit counter, otherwise
/// element 0 x 65536 + element 1. A comparison that cannot be made is reported and
/// counts as held (true).
bool AuftragszählerGleich(const Value& counter, const Value& array, const Context& context);

/// Carries the PLC's outgoing arrays to the server whenever their order counter
/// differs from the one last delivered.
void DatenPLCtoOrvi(OrviDataAccess* access, InterfaceStateRecord& r, DataPointTable& table,
                    LanguageSelector* language, const Context& context);

}  // namespace vk
