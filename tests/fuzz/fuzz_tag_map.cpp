// The Modbus tag map reader on any content (the input is the map file): faults with a
// line and column inside the text, or rows that fit the register space without
// overlapping, that the map's own form (FormatTagMap) reads back to the same rows.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "fuzz_support.h"
#include "platform/modbus/tag_map.h"

namespace {

// The rows without the lines they came from, which the formatted map numbers anew.
std::vector<vk::modbus::TagRow> WithoutLines(std::vector<vk::modbus::TagRow> rows) {
  for (auto& r : rows) r.line = 0;
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vk::modbus::TagMap map = vk::modbus::ParseTagMap(text, "map.csv");
  if (!map.ok()) {
    for (const vk::modbus::TagMapError& e : map.errors) {
      vk::fuzz::Check(e.line >= 0 && e.column >= 0 && !e.message.empty(), "a fault says where");
      vk::fuzz::Check(static_cast<size_t>(e.line) <= size + 1, "a fault's line is in the file");
      vk::fuzz::Check(e.Text().rfind("map.csv", 0) == 0, "a fault names its file");
    }
    return 0;
  }
  std::set<std::string> names;
  for (const vk::modbus::TagRow& r : map.rows) {
    vk::fuzz::Check(!r.name.empty() && names.insert(r.name).second, "names are unique");
    vk::fuzz::Check(
        r.count >= 1 && r.address >= 0 && r.address + r.Registers() <= vk::modbus::kRegisterSpace,
        "rows fit the register space");
  }
  for (size_t i = 0; i < map.rows.size(); ++i) {
    for (size_t j = i + 1; j < map.rows.size(); ++j) {
      const auto& a = map.rows[i];
      const auto& b = map.rows[j];
      if (a.unit != b.unit || a.table != b.table) continue;
      const bool apart =
          a.address + a.Registers() <= b.address || b.address + b.Registers() <= a.address;
      vk::fuzz::Check(apart, "rows of one unit and table do not overlap");
    }
  }
  const vk::modbus::TagMap again =
      vk::modbus::ParseTagMap(vk::modbus::FormatTagMap(map.rows), "formatted");
  vk::fuzz::Check(again.ok() && WithoutLines(again.rows) == WithoutLines(map.rows),
                  "the formatted map reads back to the same rows");
  return 0;
}
