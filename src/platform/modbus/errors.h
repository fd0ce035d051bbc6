#pragma once

#include <cstdint>

namespace vk::modbus {

// Errors of the Modbus backend; they carry the source "Modbus". Conversions of a
// value use the usual numbers (6 overflow, 9 subscript, 13 type mismatch).
inline constexpr const char* kSource = "Modbus";

namespace modbuserr {
inline constexpr int32_t kNotReachable = 1101;     // no connection, or none for a while
inline constexpr int32_t kTimeOut = 1102;          // no answer within the response time-out
inline constexpr int32_t kConnectionLost = 1103;   // the connection broke during a call
inline constexpr int32_t kException = 1104;        // the PLC answered with an exception
inline constexpr int32_t kUnknownVariable = 1105;  // the tag map lacks the name
inline constexpr int32_t kReadOnly = 1106;         // a write to an input register
inline constexpr int32_t kBadAnswer = 1107;        // an answer that breaks the protocol
}  // namespace modbuserr

}  // namespace vk::modbus
