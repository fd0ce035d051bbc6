#pragma once

#include <string_view>

namespace vk {

/// Blanks around the fields of the plain text files the system reads (settings,
/// language and panel files), CR included so that CR LF files read like LF ones.
inline constexpr std::string_view kBlanks = " \t\r\v\f";

/// `s` without the leading and trailing characters of `blanks`.
constexpr std::string_view Trim(std::string_view s, std::string_view blanks = kBlanks) {
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace vk
