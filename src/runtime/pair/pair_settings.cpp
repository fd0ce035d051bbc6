/*
 * Reads the pair's settings from the ini file and checks them, stopping at the first bad entry
 * with a message that shows the key and the text found. Empty entries keep the defaults of the
 * struct.
 */
#include "runtime/pair/pair_settings.h"

#include <charconv>

#include "platform/text.h"
#include "support/settings.h"

namespace vk::runtime::pair {

namespace {

constexpr const char* kSection = "Pair";

std::string Read(const std::string& key, const std::string& file) {
  return std::string(Trim(LoadIniString(kSection, key, file, false)));
}

/// A whole number from `low` to `high`; an empty entry keeps `out`.
bool ReadNumber(const std::string& key, const std::string& file, int low, int high, int& out,
                std::string& error) {
  std::string text = Read(key, file);
  if (text.empty()) return true;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the entire entry: "3000ms" stops at the m and is refused, as is a number
  // too large for an int.
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    error = "[Pair] " + key + " is '" + text + "': it takes " + std::to_string(low) + " to " +
            std::to_string(high) + " milliseconds";
    return false;
  }
  out = value;
  return true;
}

bool PairIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

bool LoadPairSettings(const std::string& file, PairSettings& out, std::string& error) {
  // Filled apart from out, which therefore stays untouched when any entry is refused.
  PairSettings s;
  s.pair_id = Read("PairId", file);
  // An empty PairId skips the loop and is valid: it means no pair.
  for (char c : s.pair_id) {
    if (!PairIdChar(c) || s.pair_id.size() > 64) {
      error = "[Pair] PairId '" + s.pair_id +
              "' cannot name the pair's topics: it takes letters, digits, '-', '_' and '.', at "
              "most 64";
      return false;
    }
  }
  if (!ReadNumber("TakeOverAfterMs", file, 2000, 600000, s.take_over_after_ms, error)) return false;
  // The range starts at 2000, so the default 0 comes only from an empty entry.
  if (!ReadNumber("DemoteAfterMs", file, 2000, 3600000, s.demote_after_ms, error)) return false;
  out = s;
  return true;
}

}  // namespace vk::runtime::pair
