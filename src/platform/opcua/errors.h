#pragma once

#include <cstdint>

namespace vk::opcua {

// Errors of the OPC UA backend; they carry the source "OpcUa". Conversions of a
// value use the usual numbers (6 overflow, 9 subscript, 13 type mismatch).
inline constexpr const char* kSource = "OpcUa";

namespace opcuaerr {
inline constexpr int32_t kNotReachable = 1201;     // no session, or none for a while
inline constexpr int32_t kTimeOut = 1202;          // no answer within the request time-out
inline constexpr int32_t kConnectionLost = 1203;   // the session went during a call
inline constexpr int32_t kRefused = 1204;          // a bad status code for a read or a write
inline constexpr int32_t kUnknownVariable = 1205;  // the node map lacks the name
inline constexpr int32_t kNotAnswering = 1206;     // since a time-out, until it is heard again
inline constexpr int32_t kBadValue = 1207;         // a value that is not the node map's type
}  // namespace opcuaerr

}  // namespace vk::opcua
