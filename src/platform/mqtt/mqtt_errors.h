#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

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

// The backend's texts, all in one place: the run-time errors its calls raise, and the
// causes of a connection's end that those errors and the link's events carry. Each
// names what it is about (the topic, the filter, the broker's own words).

RuntimeError NotConnected(std::string_view reason);  // "MQTT broker not connected: REASON"
RuntimeError NotAnswering(std::string_view why);     // "MQTT broker not answering: WHY"
RuntimeError NotAcknowledged(std::string_view topic, std::chrono::milliseconds within);
RuntimeError WriteRefused(std::string_view topic, std::string_view why);
RuntimeError SubscriptionRefused(std::string_view filter);
RuntimeError SubscriptionNotConfirmed(std::string_view filter, std::chrono::milliseconds within);
/// Nothing arrived on `topic`; a FromPlc topic is one the station must declare.
RuntimeError NothingReceived(std::string_view topic);
RuntimeError BadPayload(std::string_view topic, std::string_view fault, std::string_view excerpt);
/// `what` ("variable", "station") `shown` (an excerpt of the name) makes no topic: `why`.
RuntimeError BadName(std::string_view what, std::string_view shown, std::string_view why);
RuntimeError NotConnectedObject();

/// Why writes fail at once after one was not acknowledged in time (the cause of
/// NotAnswering and of the link's event).
std::string NotAnsweringCause(std::string_view topic, std::chrono::milliseconds within);
/// The cause of a lost connection added to NotConnected while a write waited.
std::string LostBeforeAcknowledged(std::string_view reason, std::string_view topic);

// The causes of a connection that ended or could not start.
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kShutDown = "the MQTT backend is shut down";
inline constexpr const char* kConnectionLost = "the connection was lost";
/// No CONNACK within `within`.
std::string NoAnswerWithin(std::chrono::milliseconds within);
/// A libmosquitto result in words: `saved_errno` for MOSQ_ERR_ERRNO, the broker's refusal
/// (`connack`), the library's last error line (`log_error`, what a refused TLS session
/// says), the host name that did not resolve.
std::string ClientFailure(int rc, int saved_errno, std::string_view connack,
                          std::string_view log_error, std::string_view host);

/// "1 s", "1.5 s".
std::string Seconds(std::chrono::milliseconds ms);

}  // namespace vk::mqtt
