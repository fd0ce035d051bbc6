#pragma once

#include <cstdint>

#include "platform/runtime_error.h"

namespace vk::mqtt {

// Errors of the MQTT backend; they carry the source "MQTT".
namespace mqtterr {
inline constexpr int32_t kNotConnected = 1101;     // the broker connection is down
inline constexpr int32_t kBadName = 1102;          // a variable or station name that makes no topic
inline constexpr int32_t kNoValue = 1103;          // nothing received on the topic
inline constexpr int32_t kBadPayload = 1104;       // a payload that is not what the mapping says
inline constexpr int32_t kNotAcknowledged = 1105;  // a write the broker did not acknowledge in time
inline constexpr int32_t kWriteFailed = 1106;      // the client library refused a write
inline constexpr int32_t kRefused = 1107;          // the broker refused a station's subscription
inline constexpr int32_t kNotConnectedObject = 1108;  // a data call before Connect
inline constexpr int32_t kNotAnswering =
    1109;  // a write timed out; the broker has not answered since
}  // namespace mqtterr

inline constexpr const char* kSource = "MQTT";

}  // namespace vk::mqtt
