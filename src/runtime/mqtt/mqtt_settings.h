#pragma once

#include <string>

#include "platform/mqtt/mqtt_config.h"

namespace vk::runtime {

/// Reads the section [Mqtt] of the settings file `file` (docs/mqtt.md) into `out`:
/// Host, Port, ClientId, HostId, TopicPrefix, Tls, CaFile, CertFile, KeyFile, Username,
/// PasswordFile, KeepAlive, StatusMaxAge, Connections. A missing or empty key keeps its default;
/// a relative file path is taken from the settings file's folder. The password file
/// is only named here, never read. False with one message naming the key and the
/// values it takes when a value is malformed (nothing can work with it).
bool LoadMqttSettings(const std::string& file, mqtt::MqttConfig& out, std::string& error);

/// A warning when every user may read the password file of `config`, as ssh warns of
/// such a key file: it names the file and its mode. Empty when there is none, when it
/// is kept from others, or when it cannot be looked at (a connection attempt says why).
std::string PasswordFileWarning(const mqtt::MqttConfig& config);

}  // namespace vk::runtime
