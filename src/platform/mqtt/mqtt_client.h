#pragma once

#include <string>

#include "platform/mqtt/mqtt_config.h"

struct mosquitto;

namespace vk::mqtt {

/// Sets up a new libmosquitto client from `config` as every client of this product
/// needs it: MQTT 3.1.1, TCP_NODELAY, the login (the password read from its file
/// now and wiped after use) and TLS (the peer's certificate and host name checked).
/// False with the reason in words (a file that cannot be read, a refused setting);
/// no secret is ever part of it.
bool ConfigureClient(mosquitto* m, const MqttConfig& config, std::string& why);

/// The text of a libmosquitto result, `saved_errno` for MOSQ_ERR_ERRNO.
std::string ClientErrorText(int rc, int saved_errno);

// A client served from an event loop, never from a thread of the library's: the loop
// watches mosquitto_socket() (for writing too while mosquitto_want_write()), calls these
// when the socket is ready, and mosquitto_loop_misc() now and then for the keep-alive.
// After a result other than MOSQ_ERR_SUCCESS, or once mosquitto_socket() is -1, the
// library has closed the socket.

/// Reads the packets waiting on the socket, up to a bound, so that a burst costs one turn
/// of the loop rather than one per packet; the callbacks run meanwhile. `saved_errno`
/// gets errno for MOSQ_ERR_ERRNO.
int ReadWaiting(mosquitto* m, int& saved_errno);
/// Writes what the client has queued, as far as the socket takes it.
int WriteWaiting(mosquitto* m, int& saved_errno);

}  // namespace vk::mqtt
