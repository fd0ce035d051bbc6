// The OPC UA node map reader on any content (the input is the map file): faults with a
// line and column inside the text, or rows with unique names and nodes that the map's
// own form (FormatNodeMap) reads back to the same rows.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_support.h"
#include "platform/opcua/node_map.h"

namespace {

std::vector<vk::opcua::NodeRow> WithoutLines(std::vector<vk::opcua::NodeRow> rows) {
  for (auto& r : rows) r.line = 0;
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vk::opcua::NodeMap map = vk::opcua::ParseNodeMap(text, "nodes.csv");
  if (!map.ok()) {
    for (const vk::opcua::NodeMapError& e : map.errors) {
      vk::fuzz::Check(e.line >= 0 && e.column >= 0 && !e.message.empty(), "a fault says where");
      vk::fuzz::Check(static_cast<size_t>(e.line) <= size + 1, "a fault's line is in the file");
      vk::fuzz::Check(e.Text().rfind("nodes.csv", 0) == 0, "a fault names its file");
    }
    return 0;
  }
  std::set<std::string> names;
  std::set<std::pair<std::string, std::string>> nodes;
  for (const vk::opcua::NodeRow& r : map.rows) {
    vk::fuzz::Check(!r.name.empty() && names.insert(r.name).second, "names are unique");
    vk::fuzz::Check(nodes.insert({r.namespace_uri, r.identifier}).second, "nodes are unique");
    vk::fuzz::Check(r.count >= 1 && r.count <= vk::opcua::kMaxCount, "counts are in range");
    vk::opcua::Identifier id;
    std::string why;
    vk::fuzz::Check(vk::opcua::ParseIdentifier(r.identifier, id, why), "identifiers parse");
  }
  const vk::opcua::NodeMap again =
      vk::opcua::ParseNodeMap(vk::opcua::FormatNodeMap(map.rows), "formatted");
  vk::fuzz::Check(again.ok() && WithoutLines(again.rows) == WithoutLines(map.rows),
                  "the formatted map reads back to the same rows");
  return 0;
}
