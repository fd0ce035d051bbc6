#pragma once

#include <string>

namespace vk::runtime::pair {

/// Section [Pair] of the settings file: the one line that makes two hosts a pair.
struct PairSettings {
  std::string pair_id;            // PairId; empty: no pair, nothing changes
  int take_over_after_ms = 3000;  // TakeOverAfterMs
  int demote_after_ms = 0;        // DemoteAfterMs; 0: two keep-alives of the broker
};

/// Reads [Pair] of `file`. PairId takes letters, digits, '-', '_' and '.' (it is a topic
/// level), at most 64 of them; TakeOverAfterMs 2000 to 600000; DemoteAfterMs 2000 to
/// 3600000. False with a message naming the key when a value is malformed.
bool LoadPairSettings(const std::string& file, PairSettings& out, std::string& error);

}  // namespace vk::runtime::pair
