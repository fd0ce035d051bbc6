/*
 * Prepares a libmosquitto client before it connects and serves its socket from an event loop
 * afterwards. ConfigureClient sets the protocol options, then the login, then TLS, and the first
 * step that fails leaves its reason in `why`. ReadWaiting and WriteWaiting each clear errno before
 * the library call and copy it straight after, so that ClientErrorText can later explain the
 * result from that copy. The remaining functions derive the client id and host id, falling back on
 * the machine's name.
 */
#include "platform/mqtt/mqtt_client.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "platform/mqtt/topics.h"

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
  if (config.username.empty()) {
    if (config.password_file.empty()) return true;
    why = "PasswordFile is set but Username is not";
    return false;
  }
  // Only the file's first line counts, without its line end: "abc\r\n" gives "abc". An empty file
  // gives an empty password, whereas no file at all passes null, which means no password.
  std::string password;
  bool with_password = !config.password_file.empty();
  if (with_password) {
    why = Unreadable("PasswordFile", config.password_file);
    if (!why.empty()) return false;
    std::ifstream in(config.password_file, std::ios::binary);
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
  }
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
  // Each file is tried here first so that the error can name the setting and the path; the
  // library's result code alone would not.
  for (const auto& [key, path] : files) {
    if (path->empty()) continue;
    why = Unreadable(key, *path);
    if (!why.empty()) return false;
  }
  // True when exactly one of the two is set; both or neither passes.
  if (config.cert_file.empty() != config.key_file.empty()) {
    why = "CertFile and KeyFile go together";
    return false;
  }
  auto c = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
  // Without a CA file the system's certificates vouch for the broker.
  const char* ca_path = config.ca_file.empty() ? "/etc/ssl/certs" : nullptr;
  int rc = mosquitto_tls_set(m, c(config.ca_file), ca_path, c(config.cert_file), c(config.key_file),
                             NoPassphrase);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(m, 1, nullptr, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    why = std::string("the TLS files are refused: ") + mosquitto_strerror(rc);
    return false;
  }
  return true;
}

std::string HostName() {
  char host[256] = {};
  // The last byte of the zeroed buffer is never handed out, so the name stays terminated.
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
  return host;
}

}  // namespace

// The process id keeps two processes on one machine apart: a broker drops the older connection
// when a second one uses the same client id.
std::string DefaultClientId(const std::string& program) {
  return program + "-" + HostName() + "-" + std::to_string(getpid());
}

std::string HostIdOf(const MqttConfig& config) {
  if (!config.host_id.empty()) return config.host_id;
  // A client id that HostIdFault objects to is passed over without an error, and the machine's
  // name is tried next.
  if (!config.client_id.empty() && HostIdFault(config.client_id).empty()) return config.client_id;
  std::string host = HostName();
  return HostIdFault(host).empty() ? host : "localhost";
}

bool ConfigureClient(mosquitto* m, const MqttConfig& config, std::string& why) {
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Without it two writes back to back wait for the broker's delayed ACK.
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  return Login(m, config, why) && Tls(m, config, why);
}

std::string ClientErrorText(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO)
    return saved_errno != 0 ? std::strerror(saved_errno) : "the connection closed";
  return mosquitto_strerror(rc);
}

int ReadWaiting(mosquitto* m, int& saved_errno) {
  // The library reads one packet a call while nothing of QoS 1 or 2 is in flight, and
  // leaves errno at EAGAIN once the socket is empty.
  constexpr int kPacketsAtOnce = 64;
  for (int i = 0; i < kPacketsAtOnce; ++i) {
    // A leftover EAGAIN from an earlier call would end the loop with packets still waiting.
    errno = 0;
    int rc = mosquitto_loop_read(m, 1);
    saved_errno = errno;
    if (rc != MOSQ_ERR_SUCCESS || mosquitto_socket(m) < 0) return rc;
    if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) break;
  }
  // Reached with an empty socket or after 64 rounds; what is left then waits for the next call.
  return MOSQ_ERR_SUCCESS;
}

int WriteWaiting(mosquitto* m, int& saved_errno) {
  errno = 0;
  int rc = mosquitto_loop_write(m, 1);
  saved_errno = errno;
  return rc;
}

}  // namespace vk::mqtt
