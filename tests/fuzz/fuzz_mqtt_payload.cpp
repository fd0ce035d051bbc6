// The MQTT payload decoder on any payload: a fault in words, or a value that its own
// encoding decodes back to, and an excerpt for messages that stays short and printable.
// An array of integers decodes as the JSON library itself reads it (the decoder reads
// the common records on a path of its own).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/mqtt/payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const std::string excerpt = vk::mqtt::Excerpt(payload);
  vk::fuzz::Check(excerpt.size() <= 4 * 60 + 3, "an excerpt stays short");
  for (char c : excerpt) {
    vk::fuzz::Check(c >= 0x20 && c < 0x7F, "an excerpt is printable");
  }

  vk::mqtt::Decoded number = vk::mqtt::DecodeNumber(payload);
  vk::fuzz::Check(number.ok() != number.value.IsEmpty(), "a number or a fault, never both");
  vk::mqtt::Decoded array = vk::mqtt::DecodeArray(payload);
  // The library takes a NUL byte for the end of the text; the decoder refuses it.
  if (payload.size() <= vk::mqtt::kMaxPayloadBytes && payload.find('\0') == payload.npos) {
    const nlohmann::json doc = nlohmann::json::parse(payload, nullptr, false);
    bool integers = !doc.is_discarded() && doc.is_array();
    if (integers) {
      for (const nlohmann::json& e : doc) integers = integers && e.is_number_integer();
    }
    if (integers && array.ok()) {
      vk::fuzz::Check(static_cast<size_t>(array.value.Count()) == doc.size(),
                      "an array of integers keeps its length");
      for (size_t i = 0; i < doc.size(); ++i) {
        const double v = array.value.NumberAt(static_cast<int>(i));
        vk::fuzz::Check(v == doc[i].get<double>(), "an array of integers keeps its numbers");
      }
    }
    vk::fuzz::Check(!integers || array.ok(), "an array of integers decodes");
  }
  if (!array.ok()) {
    vk::fuzz::Check(array.value.IsEmpty(), "a fault comes without a value");
    return 0;
  }
  vk::fuzz::Check(array.value.IsArray(), "a channel's payload is an array");
  const std::string encoded = vk::mqtt::EncodeArray(array.value);
  const vk::mqtt::Decoded again = vk::mqtt::DecodeArray(encoded);
  vk::fuzz::Check(again.ok() && again.value == array.value,
                  "an array's own payload decodes back to it");
  return 0;
}
