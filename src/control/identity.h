/*
 * Compile-time constants by which a host finds the control: file and library names, type library
 * version, class and interface GUIDs, and the dispatch ids. Stamp::Invoke switches on the kDispId
 * values, so a changed id leads a caller holding the old one to the wrong member or to the
 * not-supported error.
 */
#pragma once

#include <cstdint>

namespace vk::identity {

// What hosts and registries know the control by; fixed.
inline constexpr const char* kLibraryFile = "DI_Varkelon.so";
inline constexpr const char* kLibraryBaseName = "DI_Varkelon";
inline constexpr const char* kTypeLibraryName = "XDI_Varkelon";
inline constexpr int kTypeLibraryMajor = 1;
inline constexpr int kTypeLibraryMinor = 0;
inline constexpr const char* kTypeLibraryGuid = "a2ba3ff3-2a50-43d0-aad6-55813c29f7d0";
inline constexpr uint32_t kTypeLibraryLocale = 0x409;
inline constexpr const char* kClassName = "Stamp";
inline constexpr const char* kClassGuid = "137d1eaf-a62c-447c-9c21-48c30e9616e6";
inline constexpr const char* kProgId = "XDI_Varkelon.Stamp";
inline constexpr const char* kDefaultInterfaceName = "_Stamp";
inline constexpr const char* kDefaultInterfaceGuid = "1bd1e232-8736-4cb0-af47-12b5c1a27f20";
inline constexpr const char* kEventInterfaceName = "__Stamp";
inline constexpr const char* kEventInterfaceGuid = "95ec4a04-86cb-41d0-9c3c-7d59f655f1ec";

// The outside error-message component the original reports to.
inline constexpr const char* kErrorComponentClassGuid = "5851306F-32CC-11D4-8AEE-0020CB081F7A";
inline constexpr const char* kErrorComponentInterfaceGuid = "21E63585-3301-11D4-8AEF-0020CB081F7A";

// Dispatch ids of the members of _Stamp, in slot order.
inline constexpr int32_t kDispIdInit = 0x68030004;
// The ids fall by one per slot, from 0x68030004 for Init to 0x68030000 for Terminate, so numeric
// order is the reverse of slot order.
inline constexpr int32_t kDispIdStart = 0x68030003;
inline constexpr int32_t kDispIdAbsoluteHoehe = 0x68030002;
inline constexpr int32_t kDispIdRefresh = 0x68030001;
inline constexpr int32_t kDispIdTerminate = 0x68030000;

}  // namespace vk::identity
