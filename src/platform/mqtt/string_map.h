#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vk::mqtt {

/// A hash map by name that is looked up by a string_view as well, so that a lookup by a
/// topic the library hands over, or by a name kept elsewhere, builds no string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

template <class T>
using StringMap = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

}  // namespace vk::mqtt
