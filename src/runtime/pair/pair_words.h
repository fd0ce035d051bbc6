#pragma once

#include <string>

#include "platform/language/languages.h"
#include "runtime/pair/pair_driver.h"

namespace vk::runtime::pair {

// The pair's state for people: the role and why, in the host's language (the keys
// @Varkelon.Pair.* of the language files).

/// "active" or "standby" ("taking over" for the moment of a claim).
std::string RoleWord(Role role, const Languages& languages);
/// Why the role is what it is: "took over: host line-7a went offline".
std::string WhyWords(const PairStatus& status, const Languages& languages);
/// The active host as known here, or "none".
std::string HolderWords(const PairStatus& status, const Languages& languages);
/// One line: "pair line-7: this host (line-7b) is active since 2026-12-18 21:22:05
/// (took over: host line-7a went offline); active host: line-7b".
std::string PairLine(const PairStatus& status, const Languages& languages);

}  // namespace vk::runtime::pair
