#pragma once

#include <string>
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

/// Outside text for a message, in single quotes: at most 60 characters, anything
/// unprintable as '?', so a binary line cannot flood a terminal or a log.
inline std::string Quoted(std::string_view s) {
  std::string shown;
  for (char c : s.substr(0, 60)) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
  if (s.size() > 60) shown += "...";
  return "'" + shown + "'";
}

}  // namespace vk
