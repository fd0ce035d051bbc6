#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk::runtime::pair {

// What the two hosts of a pair tell each other on the broker, as pure functions of the
// payloads: the lease the active host keeps on "PREFIX/pair/PAIR_ID/LEASE", and each
// host's STATE (its will included), which the host already publishes.

/// The lease: who holds the line, under which epoch (the value it wrote into the PLC's
/// owner register), and when the holder published it (milliseconds since 1970-01-01
/// UTC). An empty holder is a lease handed back: nobody holds it.
struct Lease {
  std::string holder;
  int epoch = 0;
  int64_t timestamp = 0;
  bool operator==(const Lease&) const = default;
};

/// {"holder":"line-7a","epoch":12,"timestamp":1767225600000}
std::string LeasePayload(const Lease& lease);

/// The lease of `payload`, or nothing with the fault in `fault`: not a JSON object, a
/// holder that is no string, an epoch that is no whole number from 0 to 65535, a
/// timestamp that is no whole number.
std::optional<Lease> ParseLease(std::string_view payload, std::string& fault);

/// A host's STATE: {"online":true,"timestamp":T}.
struct HostState {
  bool online = false;
  int64_t timestamp = 0;
};
std::optional<HostState> ParseHostState(std::string_view payload);

/// "PREFIX/pair/PAIR_ID/LEASE" (PREFIX may be empty: "pair/PAIR_ID/LEASE").
std::string LeaseTopic(const std::string& prefix, const std::string& pair_id);

// Epochs are the 16-bit owner register's values: 0 is "nobody" (a PLC that lost its
// registers), the next epoch after 65535 is 1, and one epoch is newer than another in
// the wrap-around order the order counters have.

/// The epoch after `epoch`: epoch + 1, leaving out 0.
int NextEpoch(int epoch);
/// Whether `a` is newer than `b`: (a - b) mod 65536 from 1 to 32767.
bool NewerEpoch(int a, int b);

}  // namespace vk::runtime::pair
