/*
 * Applies an MqttConfig to a libmosquitto client and puts the library's result codes into words.
 * ConfigureClient sets the protocol options, then runs Login and Tls, which each return true when
 * their part is not configured. The first failure ends the setup and leaves its reason in why.
 */
#include "platform/mqtt/mqtt_client.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

namespace vk::mqtt {

namespace {

/// Empty when `path` opens for reading, else why not (the path shown, never content).
std::string Unreadable(const char* key, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (in) return "";
  return std::string("cannot read ") + key + " '" + path + "': " + std::strerror(errno);
}

/// libmosquitto asks for a key's passphrase on the terminal unless told otherwise:
/// there is none.
int NoPassphrase(char*, int, int, void*) { return 0; }

bool Login(mosquitto* m, const MqttConfig& config, std::string& why) {
  // Neither setting given means an anonymous login.
  if (config.username.empty()) {
    if (config.password_file.empty()) return true;
    why = "PasswordFile is set but Username is not";
    return false;
  }
  std::string password;
  bool with_password = !config.password_file.empty();
  if (with_password) {
    why = Unreadable("PasswordFile", config.password_file);
    if (!why.empty()) return false;
    std::ifstream in(config.password_file, std::ios::binary);
    // Only the first line counts, and the CR of a CR LF ending is dropped, as it would otherwise
    // be part of the password.
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
  // A null password means none is sent, which differs from the empty string an empty file gives.
  int rc = mosquitto_username_pw_set(m, config.username.c_str(),
                                     with_password ? password.c_str() : nullptr);
  std::fill(password.begin(), password.end(), '\0');
  if (rc != MOSQ_ERR_SUCCESS) {
    why = std::string("the user name is refused: ") + mosquitto_strerror(rc);
    return false;
  }
  return true;
}

bool Tls(mosquitto* m, const MqttConfig& config, std::string& why) {
  if (!config.tls) return true;
  const std::pair<const char*, const std::string*> files[] = {
      {"CaFile", &config.ca_file}, {"CertFile", &config.cert_file}, {"KeyFile", &config.key_file}};
  // Checked beforehand so that the message can name the setting and its path, which a library
  // result code does not.
  for (const auto& [key, path] : files) {
    if (path->empty()) continue;
    why = Unreadable(key, *path);
    if (!why.empty()) return false;
  }
  // True when exactly one of the two is set.
  if (config.cert_file.empty() != config.key_file.empty()) {
    why = "CertFile and KeyFile go together";
    return false;
  }
  // The library takes null, not an empty string, as not given.
  auto c = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  // Without a CA file the system's certificates vouch for the broker.
  const char* ca_path = config.ca_file.empty() ? "/etc/ssl/certs" : nullptr;
  int rc = mosquitto_tls_set(m, c(config.ca_file), ca_path, c(config.cert_file), c(config.key_file),
                             NoPassphrase);
  // Runs only if the files were accepted, so rc keeps the first failure. The 1 demands a valid
  // broker certificate; the nulls leave TLS version and ciphers at their defaults.
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(m, 1, nullptr, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    why = std::string("the TLS files are refused: ") + mosquitto_strerror(rc);
    return false;
  }
  return true;
}

}  // namespace

bool ConfigureClient(mosquitto* m, const MqttConfig& config, std::string& why) {
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Without it two writes back to back wait for the broker's delayed ACK.
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  return Login(m, config, why) && Tls(m, config, why);
}

// The caller has to save errno right after the failing call, since later calls may overwrite it.
std::string ClientErrorText(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO)
    return saved_errno != 0 ? std::strerror(saved_errno) : "the connection closed";
  return mosquitto_strerror(rc);
}

}  // namespace vk::mqtt
