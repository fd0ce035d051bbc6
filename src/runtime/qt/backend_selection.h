#pragma once

#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/modbus/modbus_plc.h"
#include "platform/mqtt/link_event.h"
#include "platform/opcua/opcua_plc.h"
#include "platform/qt/core/qt_event_loop.h"
#include "platform/qt/core/qt_services.h"
#include "platform/server.h"
#include "platform/services.h"
#include "platform/sim/sim_world.h"

namespace vk::mqtt {
class MqttServer;
}

namespace vk::runtime {

/// How often the host writes its heartbeat to the PLC.
inline constexpr int kHeartbeatMs = 1000;

/// Which backends run, and the backends themselves: the simulation's world (with a
/// QtTaskQueue for its notifications), the MQTT server (its connections on the Qt
/// event loop) and the Modbus connection while they are chosen, each installed into
/// Env() (server factory, PLC factory).
/// Until Select chooses others, the simulation is installed on both sides. UI thread
/// only, after the QCoreApplication; it leaves Env() as it is when it goes (the
/// owner takes its backends out first).
class BackendSelection {
 public:
  /// `broker_event`: each event an MQTT connection tells of itself (connected, lost,
  /// refused), after it is printed on standard error as "MQTT: <its line>".
  explicit BackendSelection(std::function<void(const mqtt::LinkEvent& event)> broker_event);
  ~BackendSelection();
  BackendSelection(const BackendSelection&) = delete;
  BackendSelection& operator=(const BackendSelection&) = delete;

  /// Chooses and installs the backends: `server` and `plc` as the command line gave
  /// them, else the settings file's [Backends] Server and Plc, else "sim" (any case).
  /// False with a message when a name is unknown or a backend cannot start (for
  /// MQTT: a malformed [Mqtt] setting; a broker that cannot be reached is not such a
  /// failure; for modbus and opcua: a fault of [Modbus] or [OpcUa] or of its map, one
  /// line each). With the PLC on Modbus or OPC UA and a heartbeat in the map, the
  /// heartbeat is written every kHeartbeatMs from here on. The OPC UA session's events
  /// are printed on standard error as "OPC UA: <line>".
  bool Select(const std::string& server, const std::string& plc, std::string& error);
  const std::string& server_backend() const { return server_backend_; }
  const std::string& plc_backend() const { return plc_backend_; }
  /// What Select found worth a warning (a password file every user may read), one
  /// message each.
  const std::vector<std::string>& warnings() const { return warnings_; }

  /// The server factory installed now, before any wrapper.
  OrviServerFactory& server();
  /// The PLC factory installed now, before any wrapper.
  const std::function<std::unique_ptr<PlcVariables>()>& plc_factory() const { return plc_factory_; }
  /// Whether `server` is one of these backends.
  bool Owns(const OrviServerFactory* server) const;

  sim::SimWorld& world() { return world_; }
  /// The MQTT server while it is the chosen server, else null.
  mqtt::MqttServer* mqtt() { return mqtt_.get(); }
  /// The Modbus connection while the PLC is on Modbus, else null.
  modbus::ModbusLink* modbus() { return modbus_.get(); }
  /// The Modbus connection, shared (for what must notice that it went), else null.
  std::weak_ptr<modbus::ModbusLink> modbus_link() { return modbus_; }
  /// The OPC UA session while the PLC is on OPC UA, else null; and shared.
  opcua::OpcUaLink* opcua() { return opcua_.get(); }
  std::weak_ptr<opcua::OpcUaLink> opcua_link() { return opcua_; }

  /// From now on each heartbeat is written only when `may` says so (a host of a pair:
  /// while it holds the line); null: always.
  void GateBeats(std::function<bool()> may) { may_beat_ = std::move(may); }
  /// One heartbeat now (as the timer makes it), when the PLC has a heartbeat and the
  /// gate lets it.
  void BeatNow();

 private:
  bool InstallServer(const std::string& name, std::string& error);
  bool InstallPlc(const std::string& name, std::string& error);
  /// Writes the heartbeat when kHeartbeatMs have passed since the last: from its timer,
  /// and from inside the waits of the broker connections, which hold the loop.
  void BeatIfDue();

  std::function<void(const mqtt::LinkEvent&)> broker_event_;
  QtEventLoop loop_;  // the sockets and timers of the MQTT and OPC UA clients
  sim::SimWorld world_{loop_.queue()};
  std::unique_ptr<mqtt::MqttServer> mqtt_;  // goes before the loop it runs on
  std::shared_ptr<modbus::ModbusLink> modbus_;
  std::shared_ptr<opcua::OpcUaLink> opcua_;                     // goes before the loop it runs on
  std::function<std::unique_ptr<PlcVariables>()> plc_factory_;  // the one installed
  QTimer heartbeat_timer_;  // the PLC's heartbeat while the map holds one
  std::chrono::steady_clock::time_point next_beat_{};
  std::function<bool()> may_beat_;
  std::vector<std::string> warnings_;
  std::string server_backend_ = "sim";
  std::string plc_backend_ = "sim";
};

}  // namespace vk::runtime
