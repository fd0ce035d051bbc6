// What varkelon-plant takes from the plant broker, on any topic and payload: anything a
// client of that broker may write. The input is "TOPIC\nPAYLOAD"; every message is taken
// or refused without a crash, the hosts stay within their bound, and the page's data is
// whole JSON whatever came before.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "plant_view.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  vk::plant::PlantView view("varkelon");
  // Several messages in one input, split at NUL, so a host's STATE, summary and alarm
  // can follow one another.
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view one = input.substr(start, end - start);
    const size_t cut = one.find('\n');
    const std::string topic(one.substr(0, cut));
    const std::string payload(cut == std::string_view::npos ? "" : one.substr(cut + 1));
    view.Received(topic, payload, vk::DateTime{0});
    start = end + 1;
  }
  vk::fuzz::Check(view.hosts() <= vk::plant::PlantView::kMaxHosts,
                  "the hosts stay within their bound");
  vk::fuzz::Check(!view.PageJson().dump().empty(), "the page's data is JSON");
  return 0;
}
