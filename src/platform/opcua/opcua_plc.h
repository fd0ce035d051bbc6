#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/opcua/node_map.h"
#include "platform/server.h"
#include "platform/value.h"

namespace vk::opcua {

/// An order counter and the array it announces, both PLC variables of the map (a
/// station's `_bsi_datavsauf` and `_bsi_datavs`).
struct CountedArray {
  std::string counter, array;
};

enum class SecurityMode : uint8_t { None, Sign, SignAndEncrypt };
const char* SecurityModeName(SecurityMode mode);

/// What the OPC UA backend needs; the host fills it from its settings ([OpcUa]).
struct OpcUaConfig {
  std::string endpoint = "opc.tcp://127.0.0.1:4840";
  SecurityMode security_mode = SecurityMode::None;
  /// The policy's short name (Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss,
  /// Basic256, Basic128Rsa15); empty: any the server offers for the mode.
  std::string security_policy;
  /// The client's certificate and private key (DER or PEM), for Sign and SignAndEncrypt.
  std::string certificate_file, private_key_file;
  /// The URI the client's certificate names as its application (a server compares them).
  std::string application_uri = "urn:varkelon:host";
  /// The server certificates trusted (every file of the folder, DER or PEM); a server
  /// certificate not among them is refused, and a copy of it saved in rejected_folder
  /// (empty: none saved).
  std::string trust_list_folder, rejected_folder;
  /// A user and password for the session; empty user: anonymous.
  std::string user, password;
  int connect_timeout_ms = 2000;  // from the connection attempt to the session's image
  int request_timeout_ms = 500;   // for the answer of one request
  int sampling_interval_ms = 50;
  int publishing_interval_ms = 50;
  /// How long a scalar of the image is answered after the server was last heard from
  /// (a notification, a keep-alive or any answer); then it is read afresh.
  int image_max_age_ms = 1000;
  std::vector<NodeRow> nodes;
  std::vector<CountedArray> counted;  // read as pairs, see OpcUaLink
  /// The host's heartbeat: an Int16 or UInt16 scalar of the map that Beat() counts up;
  /// empty: none.
  std::string heartbeat;
};

/// After a failed connection attempt every call fails at once for this long; then the
/// next call tries again.
inline constexpr int kHoldOffMs = 1000;

/// The checks of a config that a map alone cannot make (security settings, time-outs),
/// one message a fault; empty when it is usable.
std::vector<std::string> CheckConfig(const OpcUaConfig& config);

/// What the link tells of itself: a session made, lost, or refused (the reason in
/// `cause`), or its subscription made anew. Text() is the line for people.
struct LinkEvent {
  enum class Kind { Connected, Lost, Refused, Resubscribed };
  Kind kind = Kind::Connected;
  std::string peer;  // the endpoint
  std::string cause;
  std::string Text() const;
};

/// The OPC UA session of a process to its PLC, with the node map and the process
/// image; every PlcVariables object of the process shares it. It runs on the host's
/// event loop (the client's socket watched, its timers on the loop's timer; no thread
/// of its own) and is used on the loop's thread only.
///
/// A session: the connection (a secure channel in the configured mode and policy; the
/// server's certificate checked against the trust list), the session (anonymous or the
/// user's), the namespaces of the map looked up by URI, one subscription with a
/// monitored item for every scalar of the map, and a Read of them all. Only then are
/// reads answered. A session that is lost (the server restarted, the connection broke)
/// is dropped whole and the next call makes a new one, subscription and image
/// included, so nothing of an old session is answered after a reconnection. A
/// subscription that goes silent (no answer to its publish requests within its
/// keep-alive time and a request time-out) or that the server ends is made anew on the
/// same session, and the image read afresh.
///
/// Calls block for at most their time-outs: the call that makes a session
/// ConnectTimeoutMs for all of it, a request RequestTimeoutMs. What arrives meanwhile
/// (notifications) only updates the image; nothing calls back into the caller. There
/// is no retry inside a call. After a failed attempt every call raises at once
/// (kNotReachable, "PLC not reachable: ENDPOINT: reason") for kHoldOffMs. After a
/// request without answer the server is held as not answering: every call raises at
/// once (kNotAnswering) until anything is heard from it again or a new session is made,
/// so a hung server costs one time-out for the process.
///
/// Process image: scalars are answered from their latest notification (or the Read)
/// while the server was heard from within image_max_age_ms; else all scalars are read
/// afresh in one Read. A notification older than the image's value (by the server's
/// timestamp) is dropped. Arrays are always read with the Read service.
///
/// Counted arrays (config.counted): a counter that changed is answered together with
/// its array, both read in one request until the array carries the counter (element 0,
/// or elements 0 and 1 for a 32-bit counter, as the control compares them; at most
/// three times), and the read of that array right after the counter gets it; with an
/// unchanged counter that read gets the array as it is, unless it no longer carries the
/// counter (the PLC moved on), when it gets the array read with it. So an array is
/// delivered with its own counter.
///
/// Writes use the Write service, its status codes checked (the service's and the
/// node's); a bad one raises kRefused with the code's name. An array shorter than the
/// map's count writes its first elements (an index range).
class OpcUaLink {
 public:
  OpcUaLink(OpcUaConfig config, EventLoop& loop);
  ~OpcUaLink();
  OpcUaLink(const OpcUaLink&) = delete;
  OpcUaLink& operator=(const OpcUaLink&) = delete;

  /// The variable's value: a number of its type's kind for a count of 1, else an array
  /// from index 0 (Int16 gives 16-bit values, UInt16 and Int32 32-bit ones, UInt32 and
  /// Double floating values, Float single ones).
  Value Read(const std::string& name);
  void Write(const std::string& name, const Value& value);

  /// Counts the heartbeat up by one (wrapping from 65535 to 0) and writes it; false
  /// when there is none or the write failed (not reported: the stations' own calls
  /// tell of a PLC that fails). Made by a timer of the host's event loop.
  bool Beat();

  /// Whether a session is up with its image.
  bool up() const;

  /// Called after every write with its value and, when it failed, the reason.
  std::function<void(const std::string& name, const Value& value, const std::string& failure)>
      on_write;
  /// Called for every event of the link, from the event loop (never inside a call).
  std::function<void(const LinkEvent& event)> on_event;

  struct Stats {
    int64_t requests = 0;         // requests sent (reads and writes)
    int64_t image_reads = 0;      // reads answered from the image
    int64_t notifications = 0;    // values the subscription delivered
    int64_t attempts = 0;         // connection attempts
    int64_t sessions = 0;         // sessions made (with their subscription and image)
    int64_t counted_rereads = 0;  // counters read again since their array did not carry them
    int64_t beats = 0;            // heartbeats written
  };
  Stats stats() const;
  const OpcUaConfig& config() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Makes PlcVariables objects on `link`, for Env().plc_factory.
std::function<std::unique_ptr<PlcVariables>()> PlcFactory(std::shared_ptr<OpcUaLink> link);

/// The subject and SHA-1 thumbprint (hex, upper case) of a certificate (DER or PEM);
/// false when it is none.
bool DescribeCertificate(const std::string& bytes, std::string& subject, std::string& thumbprint,
                         std::string& der);

}  // namespace vk::opcua
