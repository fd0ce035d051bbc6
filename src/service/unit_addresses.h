#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vk::service {

/// One entry of an IP address allow list: a numeric IPv4 or IPv6 address and the
/// length of its prefix (32 or 128 for one host).
struct IpNetwork {
  std::string address;
  int prefix = 0;

  bool operator==(const IpNetwork&) const = default;
};

/// Parses "ADDRESS" or "ADDRESS/PREFIX", IPv4 or IPv6, numeric; the address comes out
/// in its canonical form. False with a message in `error`.
bool ParseIpNetwork(const std::string& text, IpNetwork& out, std::string& error);

/// "ADDRESS" for one host, "ADDRESS/PREFIX" for a network.
std::string NetworkText(const IpNetwork& network);

/// Whether `address` (numeric) is a loopback one: 127.0.0.0/8, ::1 or ::ffff:127.x.
bool IsLoopback(const std::string& address);

/// Where the addresses of a drop-in come from; tests fix them.
struct AddressSources {
  /// Every numeric address `name` stands for; false with a message in `error`.
  std::function<bool(const std::string& name, std::vector<std::string>& addresses,
                     std::string& error)>
      resolve;
  /// The networks of this machine's interfaces, each an address with its prefix.
  std::function<std::vector<IpNetwork>()> interfaces;
  /// The resolver's file, for the name servers a host name needs.
  std::string resolv_conf = "/etc/resolv.conf";
};

/// The name service and the interfaces of this machine.
AddressSources SystemAddressSources();

/// The first line of every drop-in written here: the package replaces a file that
/// begins with it and keeps one an administrator wrote.
inline constexpr const char* kUnitAddressesMark = "# Written by varkelon-host --unit-addresses";

/// The drop-in of the service unit that lets the host reach what `settings_file` names,
/// beside the unit's own loopback: the broker ([Mqtt] Host, with [Backends] Server=mqtt),
/// the PLC ([Modbus] Host with Plc=modbus, [OpcUa] Endpoint's host with Plc=opcua), the
/// HTTP clients ([Http] Clients, else the
/// networks of the interfaces that hold [Http] Listen's address), and the name servers of
/// the resolver's file when a host is given by name. Names are looked up now. What a
/// reader should check goes to `warnings`; its comments name `target`, the file it goes
/// to ("-": none). False with a message in `error` when a setting is malformed or a
/// name cannot be looked up.
bool UnitAddressDropIn(const std::string& settings_file, const std::string& target,
                       const AddressSources& sources, std::string& text,
                       std::vector<std::string>& warnings, std::string& error);

/// Writes that drop-in to `target`, replacing it whole (through a new file beside it, so
/// a failure leaves the old one), or to standard output for "-".
bool WriteUnitAddresses(const std::string& settings_file, const std::string& target,
                        const AddressSources& sources, std::vector<std::string>& warnings,
                        std::string& error);

}  // namespace vk::service
