/*
 * Works out which IP addresses a systemd service must be able to reach beyond loopback, from its
 * settings file, and writes them as a drop-in of IPAddressAllow entries. WriteUnitAddresses has
 * UnitAddressDropIn build the whole text first and touches the target only when that succeeds. The
 * text grows in one AllowList: first the peers of the chosen backends, then the name servers if a
 * peer was given by a name that leads beyond loopback, last the clients of the HTTP side. Name
 * lookups and interface addresses come through AddressSources, whose real implementation is
 * SystemAddressSources, so a caller can supply others. The result is a snapshot: names and
 * interfaces count as they are at the time of the call.
 */
#include "service/unit_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/modbus/modbus_plc.h"
#include "platform/mqtt/mqtt_config.h"
#include "platform/opcua/endpoint.h"
#include "platform/text.h"
#include "program/host_options.h"
#include "support/settings.h"

namespace vk::service {

namespace {

/// The bytes of a numeric address: 4 for IPv4, 16 for IPv6; false for anything else.
bool AddressBytes(const std::string& text, std::array<unsigned char, 16>& bytes, int& family) {
  // An IPv4 address fills only the first 4 bytes; the other 12 keep what the caller put there, so
  // callers that compare whole arrays start from zeroed ones.
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

// Gives one spelling per address, so that texts can be compared: 2001:DB8:0::1, parsed and written
// again, becomes 2001:db8::1. AllowList relies on this to find duplicates.
std::string AddressText(const unsigned char* bytes, int family) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes, text, sizeof text);
  return text;
}

/// The address `bytes` with the bits past `prefix` cleared: the network an interface's
/// address lies in.
IpNetwork Masked(const unsigned char* bytes, int family, int prefix) {
  std::array<unsigned char, 16> masked{};
  const int size = family == AF_INET ? 4 : 16;
  std::copy(bytes, bytes + size, masked.begin());
  for (int bit = prefix; bit < size * 8; ++bit) {
    masked[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  }
  return {AddressText(masked.data(), family), prefix};
}

std::string Lower(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Setting(const std::string& section, const std::string& key, const std::string& file) {
  // The callers take an empty result as "not set", so a value of blanks alone counts as absent
  // too.
  return std::string(Trim(LoadIniString(section, key, file, false)));
}

/// The lines of the drop-in: a comment that says where a group of entries comes from,
/// then the entries; each address once.
class AllowList {
 public:
  void Comment(const std::string& text) { lines_ += "# " + text + "\n"; }
  void Group(const std::string& comment, const std::vector<IpNetwork>& networks) {
    std::string entries;
    for (const IpNetwork& n : networks) {
      const std::string text = NetworkText(n);
      if (listed_.insert(text).second) entries += "IPAddressAllow=" + text + "\n";
    }
    Comment(comment + (entries.empty() ? " (listed above)" : ""));
    lines_ += entries;
  }
  // Looks at the entries, not the text: a list holding only comments is still empty.
  bool empty() const { return listed_.empty(); }
  const std::string& lines() const { return lines_; }

 private:
  std::string lines_;
  std::set<std::string> listed_;
};

// The network of just one address, /32 or /128. It expects numeric text that AddressBytes accepts.
IpNetwork Host(const std::string& address) {
  std::array<unsigned char, 16> bytes{};
  int family = AF_INET;
  AddressBytes(address, bytes, family);
  return {AddressText(bytes.data(), family), family == AF_INET ? 32 : 128};
}

/// A peer the host connects to, given by address or by name (looked up now). Sets
/// `named` when a name stands for an address beyond loopback: the name service must
/// be reachable then.
bool AllowPeer(const std::string& what, const std::string& host, const AddressSources& sources,
               AllowList& list, bool& named, std::string& error) {
  std::array<unsigned char, 16> bytes{};
  int family = AF_INET;
  std::vector<std::string> addresses;
  const bool numeric = AddressBytes(host, bytes, family);
  if (numeric) {
    addresses.push_back(host);
  } else if (!sources.resolve(host, addresses, error)) {
    // The resolver's own reason is already in `error`; it is wrapped here so that the message also
    // names the setting and the host.
    error = "cannot look up " + what + " " + Quoted(host) + ": " + error;
    return false;
  }
  std::vector<IpNetwork> beyond;
  for (const std::string& a : addresses) {
    // A name may lead to loopback and to other addresses at once; only the others need an entry.
    if (!IsLoopback(a)) beyond.push_back(Host(a));
  }
  if (beyond.empty()) {
    list.Comment(what + " " + host + ": loopback");
    return true;
  }
  std::string shown = what + " " + host;
  if (!numeric) {
    // Set only past the loopback return above, so a name that resolves to loopback alone does not
    // bring the name servers into the list. It is never reset here, because one flag is shared by
    // all peers.
    named = true;
    shown += ", looked up now: another address later is not let through";
  }
  list.Group(shown, beyond);
  return true;
}

/// The name servers of the resolver's file beyond loopback.
std::vector<IpNetwork> NameServers(const std::string& resolv_conf) {
  std::vector<IpNetwork> servers;
  // A file that cannot be opened yields no lines and so no servers, not an error.
  std::ifstream in(resolv_conf);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string keyword, address;
    // Skips blank lines, comments and other keywords; of a nameserver line only the first address
    // is read.
    if (!(words >> keyword >> address) || keyword != "nameserver") continue;
    // inet_pton would refuse the zone: fe80::1%eth0 becomes fe80::1. Without a '%', find gives
    // npos and substr keeps the whole text.
    address = address.substr(0, address.find('%'));  // an IPv6 zone
    std::array<unsigned char, 16> bytes{};
    int family = AF_INET;
    if (AddressBytes(address, bytes, family) && !IsLoopback(address)) {
      servers.push_back(Host(address));
    }
  }
  return servers;
}

/// The HTTP side's clients: [Http] Clients, else the networks of the interfaces that
/// hold the address it listens on (every interface's for 0.0.0.0 and ::).
bool AllowClients(const std::string& settings_file, const AddressSources& sources, AllowList& list,
                  std::vector<std::string>& warnings, std::string& error) {
  const std::string listen = Setting("Http", "Listen", settings_file);
  if (listen.empty()) return true;  // no HTTP side
  program::ListenAddress address;
  if (!program::ParseListenAddress(listen, address, error)) {
    error = "[Http] Listen: " + error;
    return false;
  }
  // This computer on the address the side listens on, as on loopback.
  const bool any = address.host == "0.0.0.0" || address.host == "::";
  // A connection from this machine to its own address normally carries that address as its source,
  // so loopback alone would not cover it. A wildcard has no single address to list.
  if (!any && !IsLoopback(address.host)) {
    list.Group("[Http] Listen " + listen + ": this computer on it", {Host(address.host)});
  }
  const std::string clients = Setting("Http", "Clients", settings_file);
  if (!clients.empty()) {
    std::string text = clients;
    std::replace(text.begin(), text.end(), ',', ' ');
    std::istringstream words(text);
    std::vector<IpNetwork> networks;
    for (std::string word; words >> word;) {
      IpNetwork network;
      // One bad entry fails the whole run; the entries read so far are dropped, since the caller
      // then builds no text.
      if (!ParseIpNetwork(word, network, error)) {
        error = "[Http] Clients: " + error;
        return false;
      }
      networks.push_back(network);
    }
    list.Group("[Http] Clients " + clients, networks);
    return true;
  }
  // Comes after the Clients branch, so networks named in [Http] Clients are listed even when the
  // side listens on loopback.
  if (IsLoopback(address.host)) {
    list.Comment("[Http] Listen " + listen + ": loopback");
    return true;
  }
  std::array<unsigned char, 16> bytes{};
  int family = AF_INET;
  AddressBytes(address.host, bytes, family);
  const bool any_v4 = address.host == "0.0.0.0";
  const bool any_v6 = address.host == "::";
  std::vector<IpNetwork> networks;
  for (const IpNetwork& n : sources.interfaces()) {
    if (IsLoopback(n.address)) continue;
    std::array<unsigned char, 16> own{};
    int own_family = AF_INET;
    if (!AddressBytes(n.address, own, own_family)) continue;
    // Comparing all 16 bytes works for IPv4 as well, because both arrays start zeroed and only
    // their first 4 bytes are filled.
    const bool holds = own_family == family && std::equal(bytes.begin(), bytes.end(), own.begin());
    if (any_v6 || (any_v4 && own_family == AF_INET) || holds) {
      networks.push_back(Masked(own.data(), own_family, n.prefix));
    }
  }
  // Only a warning, so the drop-in is still written with the entries of the peers.
  if (networks.empty()) {
    warnings.push_back("no interface of this machine holds [Http] Listen " + listen +
                       " now: only this machine reaches the HTTP side; [Http] Clients names "
                       "the networks to let in");
    list.Comment("[Http] Listen " + listen + ": on no interface now");
    return true;
  }
  std::string shown;
  for (const IpNetwork& n : networks) shown += (shown.empty() ? "" : " ") + NetworkText(n);
  warnings.push_back("[Http] Clients is empty: the HTTP side on " + listen +
                     " lets in the networks of its interfaces as they are now (" + shown +
                     "); [Http] Clients names the networks for good");
  list.Group("[Http] Listen " + listen + ": the networks of its interfaces now", networks);
  return true;
}

}  // namespace

bool ParseIpNetwork(const std::string& text, IpNetwork& out, std::string& error) {
  const std::string form = " (ADDRESS or ADDRESS/PREFIX, e.g. 10.1.2.0/24 or 2001:db8::/64)";
  const size_t slash = text.find('/');
  const std::string address = text.substr(0, slash);
  std::array<unsigned char, 16> bytes{};
  int family = AF_INET;
  if (!AddressBytes(address, bytes, family)) {
    error = Quoted(text) + " is not a numeric address or network" + form;
    return false;
  }
  const int longest = family == AF_INET ? 32 : 128;
  // An address without a slash stands for itself alone, 32 or 128 bits.
  int prefix = longest;
  if (slash != std::string::npos) {
    const std::string digits = text.substr(slash + 1);
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, prefix);
    // `ptr != end` refuses trailing characters as in "24x", `ec` refuses text that is no number or
    // overflows int, and the range check is needed for "-1", which from_chars accepts.
    if (digits.empty() || ec != std::errc() || ptr != end || prefix < 0 || prefix > longest) {
      error = Quoted(text) + ": the prefix must be a number from 0 to " + std::to_string(longest) +
              form;
      return false;
    }
  }
  out = {AddressText(bytes.data(), family), prefix};
  return true;
}

std::string NetworkText(const IpNetwork& network) {
  const bool v6 = network.address.find(':') != std::string::npos;
  if (network.prefix == (v6 ? 128 : 32)) return network.address;
  return network.address + "/" + std::to_string(network.prefix);
}

bool IsLoopback(const std::string& address) {
  std::array<unsigned char, 16> bytes{};
  int family = AF_INET;
  // A name is never loopback here, not even "localhost"; it has to be resolved first, as AllowPeer
  // does.
  if (!AddressBytes(address, bytes, family)) return false;
  if (family == AF_INET) return bytes[0] == 127;
  static const std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return bytes == kLoopback || (std::memcmp(bytes.data(), kMapped, 12) == 0 && bytes[12] == 127);
}

AddressSources SystemAddressSources() {
  AddressSources sources;
  sources.resolve = [](const std::string& name, std::vector<std::string>& addresses,
                       std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo returns each address several times, once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
      error = gai_strerror(rc);
      return false;
    }
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      char text[NI_MAXHOST] = {};
      // NI_NUMERICHOST asks for the address as digits, with no reverse lookup. It may append a
      // zone, which is cut off below.
      if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
          0) {
        std::string address(text);
        address = address.substr(0, address.find('%'));
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
          addresses.push_back(address);
        }
      }
    }
    freeaddrinfo(found);
    return true;
  };
  sources.interfaces = [] {
    std::vector<IpNetwork> networks;
    ifaddrs* list = nullptr;
    // A failure gives an empty list, which AllowClients treats as no interface holding the listen
    // address.
    if (getifaddrs(&list) != 0) return networks;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // getifaddrs reports interfaces without an address too, with a null ifa_addr.
      if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
      const unsigned char* address = nullptr;
      const unsigned char* mask = nullptr;
      int size = 0;
      if (i->ifa_addr->sa_family == AF_INET) {
        address = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
        mask = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr);
        size = 4;
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        address = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr);
        mask = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr);
        size = 16;
      } else {
        continue;
      }
      int prefix = 0;
      for (int b = 0; b < size; ++b) prefix += std::popcount(static_cast<unsigned>(mask[b]));
      // The full address is kept, not the network, because AllowClients compares it with the
      // listen address before masking.
      networks.push_back({AddressText(address, size == 4 ? AF_INET : AF_INET6), prefix});
    }
    freeifaddrs(list);
    return networks;
  };
  return sources;
}

// `text` is assigned only after each step has succeeded; `warnings` may have grown even though the
// result is true.
bool UnitAddressDropIn(const std::string& settings_file, const std::string& target,
                       const AddressSources& sources, std::string& text,
                       std::vector<std::string>& warnings, std::string& error) {
  AllowList list;
  bool named = false;
  if (Lower(Setting("Backends", "Server", settings_file)) == "mqtt") {
    std::string host = Setting("Mqtt", "Host", settings_file);
    if (host.empty()) host = mqtt::MqttConfig{}.host;
    if (!AllowPeer("[Mqtt] Host", host, sources, list, named, error)) return false;
  }
  if (Lower(Setting("Backends", "Plc", settings_file)) == "modbus") {
    std::string host = Setting("Modbus", "Host", settings_file);
    if (host.empty()) host = modbus::ModbusConfig{}.host;
    if (!AllowPeer("[Modbus] Host", host, sources, list, named, error)) return false;
  }
  if (Lower(Setting("Backends", "Plc", settings_file)) == "opcua") {
    std::string endpoint = Setting("OpcUa", "Endpoint", settings_file), host;
    if (endpoint.empty()) endpoint = "opc.tcp://127.0.0.1:4840";  // the backend's default
    if (!opcua::EndpointHost(endpoint, host)) {
      error = "[OpcUa] Endpoint " + Quoted(endpoint) + " is not opc.tcp://HOST:PORT";
      return false;
    }
    if (!AllowPeer("[OpcUa] Endpoint", host, sources, list, named, error)) return false;
  }
  // Waits until all peers are done, so the name servers are listed in one group however many names
  // there were.
  if (named) {
    const std::vector<IpNetwork> servers = NameServers(sources.resolv_conf);
    if (!servers.empty()) {
      list.Group("the name servers of " + sources.resolv_conf + ", for the names above", servers);
    }
  }
  if (!AllowClients(settings_file, sources, list, warnings, error)) return false;
  text = std::string(kUnitAddressesMark) + " from " + settings_file +
         ".\n"
         "# The unit lets the service reach loopback only; this adds what the settings name.\n"
         "# After a change of their addresses write it again and restart the service:\n"
         "#   varkelon-host --settings " +
         settings_file + " --unit-addresses " + (target == "-" ? std::string("FILE") : target) +
         "\n"
         "#   systemctl daemon-reload && systemctl restart varkelon-host\n"
         "# (dpkg-reconfigure varkelon does both). Without its first line the package leaves\n"
         "# this file as it is.\n"
         "[Service]\n" +
         list.lines();
  // The list may hold comments about loopback peers and still no entry; this line says so in the
  // file.
  if (list.empty()) text += "# Nothing beyond loopback.\n";
  return true;
}

bool WriteUnitAddresses(const std::string& settings_file, const std::string& target,
                        const AddressSources& sources, std::vector<std::string>& warnings,
                        std::string& error) {
  std::string text;
  if (!UnitAddressDropIn(settings_file, target, sources, text, warnings, error)) return false;
  if (target == "-") {
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0;
  }
  // The new file lies beside the target, hence in the same directory, so the rename below replaces
  // the target in one step and a failed write leaves the old one as it was.
  const std::string fresh = target + ".new";
  {
    std::ofstream out(fresh, std::ios::trunc);
    out << text;
    // Closed before the check because buffered text may reach the disk only now; a full disk would
    // otherwise go unnoticed.
    out.close();
    if (!out) {
      error = "cannot write " + Quoted(fresh) + ": " + std::strerror(errno);
      std::remove(fresh.c_str());
      return false;
    }
  }
  ::chmod(fresh.c_str(), 0644);
  if (std::rename(fresh.c_str(), target.c_str()) != 0) {
    error = "cannot replace " + Quoted(target) + ": " + std::strerror(errno);
    std::remove(fresh.c_str());
    return false;
  }
  return true;
}

}  // namespace vk::service
