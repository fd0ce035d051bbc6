#pragma once

#include <functional>
#include <string>

namespace vk::runtime::pair {

/// What a host of a pair needs of its broker, whatever carries it: a publication that
/// never waits (the lease), the messages of a few exact topics (the lease, the holder's
/// STATE), retained and live, and whether its own connection is up. Abstract so that
/// the pair's decisions are tested with a fake and the connection can change beneath
/// (MqttPairBroker today). UI thread only; `heard` runs on it from the event loop, never
/// inside a call of this interface.
struct PairBroker {
  virtual ~PairBroker() = default;
  /// Hands the message to the connection (QoS 1) and returns at once; raises a
  /// RuntimeError when the connection cannot take it (not connected).
  virtual void Publish(const std::string& topic, const std::string& payload, bool retain) = 0;
  /// From now on every message on `topic` (the retained one that comes with the
  /// subscription included, and one that empties it: an empty payload) goes to `heard`.
  virtual void Listen(const std::string& topic) = 0;
  virtual void StopListening(const std::string& topic) = 0;
  /// Whether the host's connection to the broker is up.
  virtual bool up() const = 0;
  /// The records this host delivered are no longer its to put back after a reconnection
  /// (it stood by: the other host delivers now).
  virtual void ForgetDelivered() = 0;

  std::function<void(const std::string& topic, const std::string& payload)> heard;
};

}  // namespace vk::runtime::pair
