/*
 * Turns the [Mqtt] section of the settings file into a connection configuration and looks at the
 * mode of the password file. Loading stops at the first malformed value and reports that one
 * alone. The result grows in a local copy, so the caller's configuration changes only after the
 * last check has passed. Tls has to be read before Port, because the default port depends on it.
 */
#include "runtime/mqtt/mqtt_settings.h"

#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/mqtt/topics.h"
#include "platform/text.h"
#include "support/settings.h"

namespace vk::runtime {

namespace {

constexpr const char* kSection = "Mqtt";

std::string Read(const std::string& key, const std::string& file) {
  return std::string(Trim(LoadIniString(kSection, key, file, false)));
}

/// A whole number from `low` to `high`; an empty entry keeps `out`.
bool ReadNumber(const std::string& key, const std::string& file, int low, int high,
                const std::string& unit, int& out, std::string& error) {
  std::string text = Read(key, file);
  if (text.empty()) return true;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The parse must reach the end of the text, so "60s" is refused although it starts with a
  // number; a value too large for int is refused through the error code.
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    error = "[Mqtt] " + key + " is '" + text + "': it takes " + std::to_string(low) + " to " +
            std::to_string(high) + unit;
    return false;
  }
  out = value;
  return true;
}

// A relative entry is joined to the settings file's folder: with /etc/vk/host.ini, "../tls/ca.pem"
// becomes /etc/tls/ca.pem. An empty entry is returned early, since joining it would give the
// folder itself and look like a file that was set.
std::string Path(const std::string& key, const std::string& file) {
  std::string text = Read(key, file);
  if (text.empty()) return text;
  std::filesystem::path path(text);
  if (path.is_relative()) path = std::filesystem::path(file).parent_path() / path;
  return path.lexically_normal().string();
}

}  // namespace

bool LoadMqttSettings(const std::string& file, mqtt::MqttConfig& out, std::string& error) {
  mqtt::MqttConfig c;
  std::string host = Read("Host", file);
  if (!host.empty()) c.host = host;
  int tls = 0;
  if (!ReadNumber("Tls", file, 0, 1, " (0 plain, 1 TLS)", tls, error)) return false;
  c.tls = tls == 1;
  // Only a default: Tls=1 without Port gives 8883, while Tls=1 with Port=1883 stays at 1883.
  c.port = c.tls ? 8883 : 1883;
  if (!ReadNumber("Port", file, 1, 65535, "", c.port, error)) return false;
  c.client_id = Read("ClientId", file);
  c.host_id = Read("HostId", file);
  if (!c.host_id.empty()) {
    std::string fault = mqtt::HostIdFault(c.host_id);
    if (!fault.empty()) {
      error = "[Mqtt] HostId '" + c.host_id + "' cannot name a topic level: " + fault;
      return false;
    }
  }
  std::string prefix = Read("TopicPrefix", file);
  if (!prefix.empty()) {
    std::string fault = mqtt::PrefixFault(prefix);
    if (!fault.empty()) {
      error = "[Mqtt] TopicPrefix '" + prefix + "' cannot head topics: " + fault;
      return false;
    }
    c.topic_prefix = prefix;
  }
  c.ca_file = Path("CaFile", file);
  c.cert_file = Path("CertFile", file);
  c.key_file = Path("KeyFile", file);
  c.username = Read("Username", file);
  c.password_file = Path("PasswordFile", file);
  if (!c.password_file.empty() && c.username.empty()) {
    error = "[Mqtt] PasswordFile is set but Username is not";
    return false;
  }
  // True when exactly one of the two is set; both or neither pass.
  if (c.cert_file.empty() != c.key_file.empty()) {
    error = "[Mqtt] CertFile and KeyFile go together";
    return false;
  }
  // libmosquitto takes no keep-alive under 5 s; 0 (none) would hide a dead broker.
  if (!ReadNumber("KeepAlive", file, 5, 32767, " seconds", c.keep_alive_s, error)) return false;
  if (!ReadNumber("Connections", file, 0, 1000, " (0: one per 100 stations)", c.connections,
                  error)) {
    return false;
  }
  // An empty entry and "5" both leave the flag at the default of MqttConfig.
  const std::string protocol = Read("Protocol", file);
  if (protocol == "3.1.1") {
    c.mqtt5 = false;
  } else if (!protocol.empty() && protocol != "5") {
    error = "[Mqtt] Protocol '" + protocol +
            "' is not a protocol: 5 (MQTT 5, 3.1.1 where the broker has only that) or 3.1.1";
    return false;
  }
  int max_age = 30;
  if (!ReadNumber("StatusMaxAge", file, 10, 32767, " seconds", max_age, error)) return false;
  c.status_max_age = std::chrono::seconds(max_age);
  out = std::move(c);
  return true;
}

std::string PasswordFileWarning(const mqtt::MqttConfig& config) {
  struct stat st {};
  if (config.password_file.empty() || ::stat(config.password_file.c_str(), &st) != 0) return "";
  // Only the read bit for others counts: 0644 warns, 0640 does not.
  if ((st.st_mode & S_IROTH) == 0) return "";
  char mode[8];
  // The mask drops the file type bits, so a regular file's 0100644 prints as 0644.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::string quoted = "'" + config.password_file + "'";
  return "the password file " + quoted + " ([Mqtt] PasswordFile) can be read by every user (mode " +
         mode + "); keep it from others: chmod o-rwx " + quoted;
}

}  // namespace vk::runtime
