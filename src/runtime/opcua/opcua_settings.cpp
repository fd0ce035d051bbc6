/*
 * Builds the OPC UA client configuration from the [OpcUa] section, the password file and the node
 * map, and offers two further checks, on the nodes of a paired host and on the password file's
 * mode. Reading collects its faults in a list and carries on, so that one run can report several.
 * The plain settings come first, then the check of their combination, then the node map, from
 * which the counted arrays and the heartbeat are taken. The caller's configuration is replaced
 * only when the list stays empty. The pair check relies on the heartbeat found there, so it
 * belongs after a successful read.
 */
#include "runtime/opcua/opcua_settings.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/csv_lines.h"
#include "platform/text.h"
#include "runtime/modbus/modbus_settings.h"
#include "runtime/opcua/station_node_map.h"
#include "support/settings.h"

namespace vk::runtime {

namespace {

constexpr const char* kSection = "OpcUa";
// Limits the lines a broken node map adds to the message: 53 faults show 50 and then "... and 3
// more faults".
constexpr size_t kFaultsShown = 50;

std::string Read(const std::string& file, const char* key) {
  return std::string(Trim(LoadIniString(kSection, key, file, false)));
}

/// A path of the section, taken from the settings file's folder when relative.
std::string Path(const std::string& file, const char* key) {
  std::string text = Read(file, key);
  if (text.empty()) return text;
  std::filesystem::path path(text);
  if (path.is_relative()) path = std::filesystem::path(file).parent_path() / path;
  return path.lexically_normal().string();
}

// A malformed entry is recorded and `out` keeps the value it came with, so the later checks still
// have a number to work on. An empty entry keeps it too, without a fault.
void Integer(const std::string& file, const char* key, int low, int high, int& out,
             std::vector<std::string>& faults) {
  std::string text = Read(file, key);
  if (text.empty()) return;
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value < low || value > high) {
    faults.push_back("[OpcUa] " + std::string(key) + " '" + text + "' is not a number from " +
                     std::to_string(low) + " to " + std::to_string(high));
    return;
  }
  out = value;
}

}  // namespace

bool ReadOpcUaSettings(const std::string& settings_file, opcua::OpcUaConfig& config,
                       std::string& error) {
  opcua::OpcUaConfig c;
  std::vector<std::string> faults;
  if (std::string endpoint = Read(settings_file, "Endpoint"); !endpoint.empty()) {
    c.endpoint = endpoint;
  }
  const std::string mode = Read(settings_file, "SecurityMode");
  // With an unknown mode the configuration still holds its initial one, which the user did not ask
  // for. The flag keeps CheckConfig from judging the settings against it and adding misleading
  // faults.
  bool mode_known = true;
  if (mode.empty() || mode == "None") {
    c.security_mode = opcua::SecurityMode::None;
  } else if (mode == "Sign") {
    c.security_mode = opcua::SecurityMode::Sign;
  } else if (mode == "SignAndEncrypt") {
    c.security_mode = opcua::SecurityMode::SignAndEncrypt;
  } else {
    mode_known = false;
    faults.push_back("[OpcUa] SecurityMode " + Quoted(mode) +
                     " is not None, Sign or SignAndEncrypt");
  }
  c.security_policy = Read(settings_file, "SecurityPolicy");
  // Needs the mode decided above. Without signing, an unset policy stays empty.
  if (c.security_policy.empty() && c.security_mode != opcua::SecurityMode::None) {
    c.security_policy = "Basic256Sha256";
  }
  c.certificate_file = Path(settings_file, "CertificateFile");
  c.private_key_file = Path(settings_file, "PrivateKeyFile");
  if (std::string uri = Read(settings_file, "ApplicationUri"); !uri.empty()) {
    c.application_uri = uri;
  }
  c.trust_list_folder = Path(settings_file, "TrustListFolder");
  c.rejected_folder = Path(settings_file, "RejectedFolder");
  if (c.rejected_folder.empty() && !c.trust_list_folder.empty()) {
    c.rejected_folder =
        (std::filesystem::path(c.trust_list_folder).parent_path() / "rejected").string();
  }
  c.user = Read(settings_file, "User");
  const std::string password_file = Path(settings_file, "PasswordFile");
  if (!password_file.empty() && c.user.empty()) {
    faults.push_back("[OpcUa] PasswordFile is set but User is not");
  }
  // A user needs a readable password file; either failure is recorded and leaves the password
  // unset.
  if (!c.user.empty()) {
    std::string text, why;
    if (password_file.empty()) {
      faults.push_back("[OpcUa] User " + Quoted(c.user) + " needs a PasswordFile");
    } else if (!ReadWholeFile(password_file, text, why)) {
      faults.push_back("[OpcUa] PasswordFile '" + password_file + "' cannot be read: " + why);
    } else {
      // Cuts at the first CR or LF, so "abc\r\n" gives "abc"; without a line end the whole text is
      // kept. Blanks within the line stay, unlike in the entries of the settings file, which are
      // trimmed.
      c.password = text.substr(0, text.find_first_of("\r\n"));
    }
  }
  Integer(settings_file, "ConnectTimeoutMs", 1, 60000, c.connect_timeout_ms, faults);
  Integer(settings_file, "RequestTimeoutMs", 1, 60000, c.request_timeout_ms, faults);
  Integer(settings_file, "SamplingIntervalMs", 0, 60000, c.sampling_interval_ms, faults);
  Integer(settings_file, "PublishingIntervalMs", 1, 60000, c.publishing_interval_ms, faults);
  Integer(settings_file, "ImageMaxAgeMs", 1, 600000, c.image_max_age_ms, faults);
  // Compares the values in effect, defaults included, so changing one key can break the rule: a
  // PublishingIntervalMs of 400 needs an ImageMaxAgeMs of at least 1200. The largest product, 3 *
  // 60000, is far from overflowing an int.
  if (c.image_max_age_ms < 3 * c.publishing_interval_ms) {
    faults.push_back("[OpcUa] ImageMaxAgeMs " + std::to_string(c.image_max_age_ms) +
                     " is under three publishing intervals (PublishingIntervalMs " +
                     std::to_string(c.publishing_interval_ms) +
                     "): the image would go stale "
                     "between keep-alives");
  }
  if (mode_known) {
    for (std::string& f : opcua::CheckConfig(c)) faults.push_back("[OpcUa] " + f);
  }
  const std::string map = Path(settings_file, "NodeMap");
  if (map.empty()) {
    faults.push_back(
        "[OpcUa] NodeMap is not set: name the node map file (varkelon-host --write-node-map "
        "FILE writes one for the stations)");
  } else {
    opcua::NodeMap nodes = opcua::ReadNodeMapFile(map);
    for (size_t i = 0; i < nodes.errors.size() && i < kFaultsShown; ++i) {
      faults.push_back(nodes.errors[i].Text());
    }
    if (nodes.errors.size() > kFaultsShown) {
      faults.push_back("... and " + std::to_string(nodes.errors.size() - kFaultsShown) +
                       " more faults in " + map);
    }
    // Reported only for a map that was read without faults; otherwise the faults already explain
    // why rows are lacking.
    if (nodes.ok() && nodes.rows.empty())
      faults.push_back(map + ": the node map holds no variable");
    if (nodes.ok()) {
      c.nodes = std::move(nodes.rows);
      // Works on the rows in their new place, since the line above has moved them out of `nodes`.
      c.counted = CountedNodes(c.nodes);
      // Remembers whether the user set the key. A heartbeat missing from the map is a fault only
      // then; otherwise the map is accepted without one. A row that bears the name but has the
      // wrong type or count is a fault in both cases.
      const bool named = !Read(settings_file, "HeartbeatVariable").empty();
      const std::string beat = HeartbeatVariable(settings_file, kSection);
      bool found = false;
      for (const opcua::NodeRow& row : c.nodes) {
        if (row.name != beat) continue;
        found = true;
        if (row.count != 1 ||
            (row.type != opcua::NodeType::Int16 && row.type != opcua::NodeType::UInt16)) {
          faults.push_back("[OpcUa] HeartbeatVariable " + Quoted(beat) +
                           " is not one Int16 or UInt16 in " + map);
        } else {
          c.heartbeat = beat;
        }
      }
      if (!found && named) {
        faults.push_back("[OpcUa] HeartbeatVariable " + Quoted(beat) + " is not in the node map " +
                         map + " (varkelon-host --write-node-map FILE --heartbeat adds it)");
      }
    }
  }
  if (!faults.empty()) {
    // Text left from the caller would put a line break before the first fault, as the loop chooses
    // the separator by whether `error` is empty.
    error.clear();
    for (const std::string& f : faults) error += (error.empty() ? "" : "\n") + f;
    return false;
  }
  config = std::move(c);
  return true;
}

std::string OpcUaPasswordFileWarning(const std::string& settings_file) {
  const std::string file = Path(settings_file, "PasswordFile");
  struct stat st {};
  // A file that cannot be looked at gives no warning. The path comes straight from the settings,
  // so no loaded configuration is needed.
  if (file.empty() || ::stat(file.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return "";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::string quoted = "'" + file + "'";
  return "the password file " + quoted +
         " ([OpcUa] PasswordFile) can be read by every user (mode " + mode +
         "); keep it from others: chmod o-rwx " + quoted;
}

std::string PairNodesFault(const opcua::OpcUaConfig& config, const std::string& owner) {
  const std::string add = " (varkelon-host --write-node-map FILE --pair writes a map with both)";
  // ReadOpcUaSettings fills this name only after the row passed its check for type and count, so
  // testing for empty is enough here. When both nodes are missing, only the heartbeat is named,
  // but the hint covers both.
  if (config.heartbeat.empty()) {
    return "a host of a pair needs the heartbeat in its node map" + add;
  }
  for (const opcua::NodeRow& row : config.nodes) {
    if (row.name != owner) continue;
    if (row.count != 1 ||
        (row.type != opcua::NodeType::Int16 && row.type != opcua::NodeType::UInt16)) {
      return "[OpcUa] OwnerVariable " + Quoted(owner) + " is not one Int16 or UInt16 node";
    }
    return "";
  }
  return "[OpcUa] OwnerVariable " + Quoted(owner) + " is not in the node map" + add;
}

}  // namespace vk::runtime
