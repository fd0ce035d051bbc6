#pragma once

#include <chrono>
#include <string>

namespace vk::mqtt {

/// How the backend reaches its broker: the host fills it from the settings' [Mqtt]
/// section (docs/mqtt.md) and hands it over as it is.
struct MqttConfig {
  std::string host = "localhost";
  int port = 1883;
  std::string client_id;  // empty: "varkelon-<hostname>-<pid>"
  std::string topic_prefix = "varkelon";
  bool tls = false;
  std::string ca_file;  // empty with TLS: the system's certificate folder
  std::string cert_file, key_file;
  std::string username;
  std::string password_file;  // read at every connection attempt, never kept
  int keep_alive_s = 10;
  /// A station's status counts for this long after it arrived; an older one reads as
  /// 0 (not in order). The settings give 10 s at least; tests may go shorter.
  std::chrono::milliseconds status_max_age{30000};
  /// Names this host's STATE topic "PREFIX/host/HOST_ID/STATE"; empty: the client id
  /// when one is set, else the machine's host name.
  std::string host_id;
  /// The number of broker connections the stations are spread over; 0: one per 100
  /// stations, opened as they come.
  int connections = 0;
  /// MQTT 5 (false: 3.1.1 only). With MQTT 5 a broker that refuses it is spoken to in
  /// 3.1.1 from then on.
  bool mqtt5 = true;

  /// Set by the server for each connection: the state topic of the connection (the
  /// first one's is the host's STATE), published retained online once the records it
  /// delivered are back in every session, with a will of offline. Empty: none.
  std::string state_topic;
  /// Set by the server for each connection: the topic of its sync marks (a QoS 1
  /// message it sends itself after each SUBSCRIBE: once it is back, the broker has sent
  /// what the subscription brought). Empty: none; a subscription then counts as
  /// settled once the socket has been quiet a moment.
  std::string sync_topic;

  // Not settings: the rhythm of the connection itself.
  /// The first wait before a new attempt after a failure or a loss; it doubles up to
  /// `reconnect_max`. A short ceiling: a broker back from a crash hands every
  /// subscriber its older copies of the FromPlc records until the link is back to
  /// put its own in their place.
  std::chrono::milliseconds reconnect_min{250};
  std::chrono::milliseconds reconnect_max{1000};
  /// An attempt without the broker's answer (CONNACK) by then is given up.
  std::chrono::milliseconds connect_timeout{10000};
  /// How long the first Connect waits for the outcome of the first attempt, once
  /// per process (a call has no time-out of its own).
  std::chrono::milliseconds first_connect_wait{3000};
  /// Another client connects with our client id (the broker ends our session for it):
  /// the wait before the next attempt, from `taken_over_min` doubling to
  /// `taken_over_max`, so that the two do not throw each other off the broker again
  /// and again; until a session has stayed up for `taken_over_calm`.
  std::chrono::milliseconds taken_over_min{5000};
  std::chrono::milliseconds taken_over_max{60000};
  std::chrono::milliseconds taken_over_calm{60000};
  /// Where the broker says nothing (MQTT 3.1.1), the sign of it: this many sessions in a
  /// row that the broker closed within `short_session` of their start.
  int short_sessions = 3;
  std::chrono::milliseconds short_session{5000};
};

/// "varkelon-<hostname>-<pid>", the client id when none is set.
std::string DefaultClientId(const std::string& program = "varkelon");

/// The host id of `config`: host_id, else the client id when one is set and can be a
/// topic level, else the machine's host name.
std::string HostIdOf(const MqttConfig& config);

}  // namespace vk::mqtt
