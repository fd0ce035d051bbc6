/*
 * Turns the messages that the two hosts of a pair exchange into values and back, and orders the
 * epochs that say whose lease is the later. Parsing goes through one helper that admits only a
 * JSON object, then checks each field's type and range before anything is handed out, so a caller
 * gets a whole value or none. Nothing here keeps state.
 */
#include "runtime/pair/lease.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace vk::runtime::pair {

namespace {

using json = nlohmann::ordered_json;

/// A JSON number that is a whole number within [low, high].
bool Whole(const json& j, double low, double high, int64_t& out) {
  if (!j.is_number()) return false;
  const double d = j.get<double>();
  // The range test comes before the conversions below, so they cannot overflow. The limits callers
  // pass, up to 9.0e15, lie under 2^53, where a double still holds each whole number exactly. 12.0
  // passes as 12; 12.5 does not.
  if (!std::isfinite(d) || d != std::floor(d) || d < low || d > high) return false;
  out = j.is_number_integer() ? j.get<int64_t>() : static_cast<int64_t>(d);
  return true;
}

std::optional<json> Object(std::string_view payload) {
  // With exceptions off, malformed text comes back as a discarded value instead of a throw.
  json j = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

std::string LeasePayload(const Lease& lease) {
  json j;
  j["holder"] = lease.holder;
  j["epoch"] = lease.epoch;
  j["timestamp"] = lease.timestamp;
  // Invalid UTF-8 in the holder is replaced; the default handler would throw here.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Lease> ParseLease(std::string_view payload, std::string& fault) {
  std::optional<json> j = Object(payload);
  if (!j) {
    fault = "the lease is not a JSON object";
    return std::nullopt;
  }
  Lease lease;
  auto holder = j->find("holder");
  if (holder == j->end() || !holder->is_string()) {
    fault = "the lease's holder is not a string";
    return std::nullopt;
  }
  lease.holder = holder->get<std::string>();
  int64_t number = 0;
  auto epoch = j->find("epoch");
  if (epoch == j->end() || !Whole(*epoch, 0, 65535, number)) {
    fault = "the lease's epoch is not a whole number from 0 to 65535";
    return std::nullopt;
  }
  lease.epoch = static_cast<int>(number);
  auto timestamp = j->find("timestamp");
  if (timestamp == j->end() || !Whole(*timestamp, -9.0e15, 9.0e15, number)) {
    fault = "the lease's timestamp is not a whole number";
    return std::nullopt;
  }
  lease.timestamp = number;
  fault.clear();
  return lease;
}

std::optional<HostState> ParseHostState(std::string_view payload) {
  std::optional<json> j = Object(payload);
  if (!j) return std::nullopt;
  auto online = j->find("online");
  auto timestamp = j->find("timestamp");
  HostState state;
  if (online == j->end() || !online->is_boolean()) return std::nullopt;
  if (timestamp == j->end() || !Whole(*timestamp, -9.0e15, 9.0e15, state.timestamp)) {
    return std::nullopt;
  }
  state.online = online->get<bool>();
  return state;
}

std::string LeaseTopic(const std::string& prefix, const std::string& pair_id) {
  return (prefix.empty() ? "" : prefix + "/") + "pair/" + pair_id + "/LEASE";
}

int NextEpoch(int epoch) {
  // 65535 + 1 masks to 0, which means nobody, so it becomes 1.
  const int next = (epoch + 1) & 0xFFFF;
  return next == 0 ? 1 : next;
}

bool NewerEpoch(int a, int b) {
  // The mask makes the difference wrap: a = 3, b = 65534 gives 5, so 3 is newer. Equal epochs give
  // 0, and epochs 32768 apart are newer neither way.
  const int d = (a - b) & 0xFFFF;
  return d >= 1 && d <= 32767;
}

}  // namespace vk::runtime::pair
