/*
 * Turns the [Modbus] section of a settings file into a checked ModbusConfig. ReadModbusSettings
 * collects the faults of all its steps in one list instead of stopping at the first, and hands the
 * configuration over only when that list is empty. The tag map's rows come first; the counted
 * arrays, the connections and the heartbeat are then derived from them, before CheckConfig looks
 * at the whole. PairRegistersFault works on a configuration already read, because it relies on the
 * heartbeat found there.
 */
#include "runtime/modbus/modbus_settings.h"

#include <charconv>
#include <filesystem>
#include <vector>

#include "platform/text.h"
#include "runtime/modbus/station_tag_map.h"
#include "support/settings.h"

namespace vk::runtime {

namespace {

// Limits only the faults of the tag map file: 53 of them give 50 lines and "... and 3 more
// faults". The other faults are all listed.
constexpr size_t kFaultsShown = 50;

/// The integer of [Modbus] `key`, `fallback` when it is missing or empty; false with
/// a fault when it is no whole number from `low` to `high`.
bool Integer(const std::string& file, const char* key, int fallback, int low, int high, int& out,
             std::vector<std::string>& faults) {
  std::string text(Trim(LoadIniString("Modbus", key, file, false)));
  if (text.empty()) {
    out = fallback;
    return true;
  }
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the pointer test refuses "502x";
  // too many digits for an int show in `ec`. For Port, "70000" parses but fails the range.
  if (ec != std::errc() || ptr != text.data() + text.size() || value < low || value > high) {
    faults.push_back("[Modbus] " + std::string(key) + " '" + text + "' is not a number from " +
                     std::to_string(low) + " to " + std::to_string(high));
    // `out` keeps the value it had, so the caller can go on and gather further faults.
    return false;
  }
  out = value;
  return true;
}

/// The heartbeat of the map: the variable [Modbus] HeartbeatVariable names, one 16-bit
/// holding register; none when the map lacks the default name, a fault when it lacks
/// a name the settings give or holds it in another form.
void Heartbeat(const std::string& settings_file, const std::string& map, modbus::ModbusConfig& c,
               std::vector<std::string>& faults) {
  const std::string name = HeartbeatVariable(settings_file);
  // Read again because HeartbeatVariable hides whether the name was given or is the default.
  // Writing the default name out in the settings counts as given.
  const bool named =
      !Trim(LoadIniString("Modbus", "HeartbeatVariable", settings_file, false)).empty();
  for (const modbus::TagRow& row : c.tags) {
    if (row.name != name) continue;
    // Refuses an array as well as a type wider than one register. This holds for the default name
    // too, once the map has a row of that name.
    if (row.count != 1 || row.table != modbus::Table::Holding || modbus::Width(row.type) != 1) {
      faults.push_back("[Modbus] HeartbeatVariable " + Quoted(name) +
                       " is not one int16 or uint16 "
                       "holding register in " +
                       map);
      return;
    }
    c.heartbeat = name;
    return;
  }
  // A map without the default name just runs without a heartbeat; only a name asked for must be
  // there.
  if (named) {
    faults.push_back("[Modbus] HeartbeatVariable " + Quoted(name) + " is not in the tag map " +
                     map + " (varkelon-host --write-tag-map FILE --heartbeat adds it)");
  }
}

}  // namespace

std::string HeartbeatVariable(const std::string& settings_file, const char* section) {
  std::string name(Trim(LoadIniString(section, "HeartbeatVariable", settings_file, false)));
  // A value of blanks counts as missing, so the name returned is not empty.
  return name.empty() ? kDefaultHeartbeatVariable : name;
}

std::string OwnerVariable(const std::string& settings_file, const char* section) {
  std::string name(Trim(LoadIniString(section, "OwnerVariable", settings_file, false)));
  return name.empty() ? kDefaultOwnerVariable : name;
}

std::string PairRegistersFault(const modbus::ModbusConfig& config, const std::string& owner) {
  const std::string add = " (varkelon-host --write-tag-map FILE --pair writes a map with both)";
  // Set by Heartbeat only when the row exists in the right form, so its form needs no second test
  // here. The owner is looked at only after this passes.
  if (config.heartbeat.empty()) {
    return "a host of a pair needs the heartbeat register in its tag map" + add;
  }
  for (const modbus::TagRow& row : config.tags) {
    if (row.name != owner) continue;
    if (row.count != 1 || row.table != modbus::Table::Holding || modbus::Width(row.type) != 1) {
      return "[Modbus] OwnerVariable " + Quoted(owner) +
             " is not one int16 or uint16 holding register";
    }
    return "";
  }
  return "[Modbus] OwnerVariable " + Quoted(owner) + " is not in the tag map" + add;
}

bool ReadModbusSettings(const std::string& settings_file, modbus::ModbusConfig& config,
                        std::string& error) {
  // Filled in place of `config`, which so stays untouched when false is returned.
  modbus::ModbusConfig c;
  std::vector<std::string> faults;
  std::string host(Trim(LoadIniString("Modbus", "Host", settings_file, false)));
  if (host.empty()) host = c.host;
  std::string why;
  if (!modbus::ResolveHost(host, c.host, why)) faults.push_back("[Modbus] Host: " + why);
  // The results of these calls are not tested: a failure is already in `faults`, and reading goes
  // on so that one run shows all of them.
  Integer(settings_file, "Port", 502, 1, 65535, c.port, faults);
  Integer(settings_file, "ResponseTimeoutMs", 500, 1, 60000, c.response_timeout_ms, faults);
  Integer(settings_file, "ConnectTimeoutMs", 1000, 1, 60000, c.connect_timeout_ms, faults);
  Integer(settings_file, "ImageMaxAgeMs", 200, 0, 60000, c.image_max_age_ms, faults);
  Integer(settings_file, "Connections", 1, 1, modbus::kMaxConnections, c.connections, faults);
  Integer(settings_file, "MaxInFlight", 1, 1, modbus::kMaxInFlight, c.max_in_flight, faults);
  std::string map(Trim(LoadIniString("Modbus", "TagMap", settings_file, false)));
  if (map.empty()) {
    faults.push_back(
        "[Modbus] TagMap is not set: name the tag map file (varkelon-host "
        "--write-tag-map FILE writes one for the stations)");
  } else {
    std::filesystem::path path(map);
    // Taken from the settings file's folder, not the working directory: "../maps/a.csv" named in
    // "/etc/vk/host.ini" becomes "/etc/maps/a.csv" once normalized.
    if (path.is_relative()) path = std::filesystem::path(settings_file).parent_path() / path;
    modbus::TagMap tags = modbus::ReadTagMapFile(path.lexically_normal().string());
    for (size_t i = 0; i < tags.errors.size() && i < kFaultsShown; ++i) {
      faults.push_back(tags.errors[i].Text());
    }
    if (tags.errors.size() > kFaultsShown) {
      faults.push_back("... and " + std::to_string(tags.errors.size() - kFaultsShown) +
                       " more faults in " + path.string());
    }
    if (tags.ok() && tags.rows.empty()) {
      faults.push_back(path.string() + ": the tag map holds no variable");
    }
    if (tags.ok()) {
      c.tags = std::move(tags.rows);
      c.counted = CountedArrays(c.tags);
      // Needs `c.connections`, so Connections must have been read before the map.
      c.connection_of = SpreadStations(c.tags, c.connections);
      Heartbeat(settings_file, path.string(), c, faults);
    }
  }
  // Runs even after earlier faults, so its findings join the same list.
  for (std::string& fault : modbus::CheckConfig(c)) faults.push_back(std::move(fault));
  if (!faults.empty()) {
    error.clear();
    for (const std::string& f : faults) error += (error.empty() ? "" : "\n") + f;
    return false;
  }
  config = std::move(c);
  return true;
}

}  // namespace vk::runtime
