#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace vk::mqtt {

// The payloads of the station's topics, as pure functions of their text, so that
// they can be tested (and fuzzed) apart from any broker.
//
// A channel's payload is a JSON array of numbers, "[17,0,3]". It decodes into an
// array indexed from 0: when every element is an integer within 16 bits, a 16-bit
// array; when every element is an integer within 32 bits, a 32-bit array; else
// (an element with a fractional part, or beyond 32 bits) an array of doubles.
// "17.0" counts as the integer 17. A status payload is one JSON number.

/// The largest payload that is decoded; a longer one is refused unread.
inline constexpr size_t kMaxPayloadBytes = 100000;

/// The outcome of a decode: the value, or the fault in words ("the payload is a JSON
/// object, not an array of numbers"), never both.
struct Decoded {
  Value value;
  std::string fault;
  bool ok() const { return fault.empty(); }
};

/// Decodes a channel's payload. Faults: an empty payload, one over kMaxPayloadBytes,
/// text that is not JSON, JSON that is not an array (object, string, number, ...),
/// an element that is not a number (a nested array included), a number beyond the
/// range of a double.
Decoded DecodeArray(std::string_view payload);

/// Decodes a status payload: one JSON number, typed like an array's elements
/// (16-bit, 32-bit, else double).
Decoded DecodeNumber(std::string_view payload);

/// The payload for an array: "[1,2,3]", integers without a decimal point, other
/// numbers in the shortest form that reads back to the same double (a single in
/// the shortest form of the single). Raises error 13 when the value is not an
/// array or an element is not a finite number.
std::string EncodeArray(const Value& value);
/// The same into `out`, whose room it reuses (on an error `out` is left cleared or partial).
void EncodeArray(const Value& value, std::string& out);

/// The host's state in the form of Sparkplug 3.0's STATE message:
/// {"online":true,"timestamp":1767225600000}, the time in milliseconds since the Unix
/// epoch (UTC) at which the connection it belongs to was set up.
std::string HostStatePayload(bool online, int64_t timestamp_ms);

/// At most the first 60 characters of a payload, for an error text: printable ASCII
/// as it is, every other byte, '"' and '\' escaped ("\x0a", "\""), "..." after a cut.
std::string Excerpt(std::string_view payload);

}  // namespace vk::mqtt
