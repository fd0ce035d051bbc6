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

}  // namespace vk::mqtt
