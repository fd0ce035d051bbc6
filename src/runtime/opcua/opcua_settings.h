#pragma once

#include <string>

#include "platform/opcua/opcua_plc.h"

namespace vk::runtime {

/// Reads section [OpcUa] of `settings_file` into `config`: Endpoint (default
/// opc.tcp://127.0.0.1:4840), SecurityMode (None, Sign or SignAndEncrypt), SecurityPolicy
/// (Basic256Sha256 for the signing modes), CertificateFile and PrivateKeyFile,
/// ApplicationUri (urn:varkelon:host), TrustListFolder and RejectedFolder (default: the
/// folder "rejected" beside the trust list's), User and PasswordFile (its first line is
/// the password, read here and kept nowhere else), ConnectTimeoutMs (2000),
/// RequestTimeoutMs (500), SamplingIntervalMs (50), PublishingIntervalMs (50),
/// ImageMaxAgeMs (1000), NodeMap (required) and HeartbeatVariable; relative paths are
/// taken from the settings file's folder. Then reads and checks the node map. False
/// with the faults in `error`, one a line (the first 50 of the map, then a count). The
/// password never appears in a message.
bool ReadOpcUaSettings(const std::string& settings_file, opcua::OpcUaConfig& config,
                       std::string& error);

/// Empty when the node map of `config` holds what a host of a pair needs of the PLC: the
/// heartbeat, and the owner register `owner` as one Int16 or UInt16 scalar; else the
/// fault in words, with how to add them.
std::string PairNodesFault(const opcua::OpcUaConfig& config, const std::string& owner);

/// A warning when [OpcUa] PasswordFile can be read by every user; empty otherwise.
std::string OpcUaPasswordFileWarning(const std::string& settings_file);

}  // namespace vk::runtime
