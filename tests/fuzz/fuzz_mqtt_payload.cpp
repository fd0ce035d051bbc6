// The MQTT payload decoder on any payload: a fault in words, or a value that its own
// encoding decodes back to, and an excerpt for messages that stays short and printable.

#include <cstddef>
#include <cstdint>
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
