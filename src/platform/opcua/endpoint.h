#pragma once

#include <string>

namespace vk::opcua {

/// The host of an endpoint "opc.tcp://HOST[:PORT][/PATH]" (an IPv6 address without its
/// brackets); false when `endpoint` is no such URL.
inline bool EndpointHost(const std::string& endpoint, std::string& host) {
  const std::string scheme = "opc.tcp://";
  if (endpoint.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = endpoint.substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos || close == 1) return false;
    host = rest.substr(1, close - 1);
    return true;
  }
  host = rest.substr(0, rest.find(':'));
  return !host.empty();
}

}  // namespace vk::opcua
