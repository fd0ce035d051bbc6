#include "runtime/qt/backend_selection.h"

#include <cctype>
#include <cstdio>

#include "platform/environment.h"
#include "platform/mqtt/mqtt_server.h"
#include "runtime/modbus/modbus_settings.h"
#include "runtime/mqtt/mqtt_settings.h"
#include "runtime/opcua/opcua_settings.h"
#include "support/error_report.h"
#include "support/settings.h"

namespace vk::runtime {

namespace {

/// The backend named on the command line, else in [Backends] of the settings file,
/// else "sim"; lower case, so "MQTT" in a hand-edited file reads as well.
std::string BackendName(const std::string& given, const char* key) {
  std::string name = given;
  if (name.empty()) name = LoadIniString("Backends", key, Env().module->SettingsFile(), false);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name.empty() ? "sim" : name;
}

}  // namespace

BackendSelection::BackendSelection(std::function<void(const mqtt::LinkEvent&)> broker_event)
    : broker_event_(std::move(broker_event)) {
  Environment& env = Env();
  // A PLC object of an earlier backend must not survive into this one.
  ReleasePlcForThisThread();
  env.server = &world_;
  plc_factory_ = world_.PlcFactory();
  env.plc_factory = plc_factory_;
  heartbeat_timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&heartbeat_timer_, &QTimer::timeout, [this] { BeatIfDue(); });
}

void BackendSelection::BeatIfDue() {
  if (!heartbeat_timer_.isActive()) return;  // no heartbeat in the map
  // A timer may fire a little early; a beat from inside a wait may have come first.
  if (std::chrono::steady_clock::now() < next_beat_ - std::chrono::milliseconds(5)) return;
  BeatNow();
}

void BackendSelection::BeatNow() {
  if (may_beat_ && !may_beat_()) return;
  if (heartbeat_timer_.isActive()) {
    next_beat_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeartbeatMs);
    heartbeat_timer_.start(kHeartbeatMs);
  }
  if (modbus_ && !modbus_->config().heartbeat.empty()) modbus_->Beat();
  if (opcua_) opcua_->Beat();
}

BackendSelection::~BackendSelection() {
  // The broker connections say farewell as they go, after the timer and the PLC links
  // are gone: no beat from inside those waits.
  if (mqtt_) mqtt_->SetDuringWaits(nullptr);
  heartbeat_timer_.stop();
}

bool BackendSelection::Select(const std::string& server, const std::string& plc,
                              std::string& error) {
  warnings_.clear();
  std::string server_name = BackendName(server, "Server");
  std::string plc_name = BackendName(plc, "Plc");
  if (!InstallServer(server_name, error) || !InstallPlc(plc_name, error)) return false;
  server_backend_ = server_name;
  plc_backend_ = plc_name;
  return true;
}

OrviServerFactory& BackendSelection::server() {
  return mqtt_ ? static_cast<OrviServerFactory&>(*mqtt_) : world_;
}

bool BackendSelection::Owns(const OrviServerFactory* server) const {
  return server != nullptr && (server == &world_ || (mqtt_ && server == mqtt_.get()));
}

bool BackendSelection::InstallServer(const std::string& name, std::string& error) {
  if (name == "sim") {
    Env().server = &world_;
    mqtt_.reset();
    return true;
  }
  if (name == "mqtt") {
    mqtt::MqttConfig config;
    if (!LoadMqttSettings(Env().module->SettingsFile(), config, error)) return false;
    if (std::string warning = PasswordFileWarning(config); !warning.empty()) {
      warnings_.push_back(std::move(warning));
    }
    Env().server = &world_;
    mqtt_.reset();  // one broker connection per process
    mqtt_ = std::make_unique<mqtt::MqttServer>(config, loop_, [this](const mqtt::LinkEvent& e) {
      std::fprintf(stderr, "MQTT: %s\n", e.Line().c_str());
      if (broker_event_) broker_event_(e);
    });
    // A refused payload or an undeclared topic: the cause beside the transfer fault
    // that the station's error line shows.
    mqtt_->SetOnReadFault([](const RuntimeError& e, const std::string& context) {
      ErrMessage(e.number(), e.description(), e.source(), context);
    });
    // A write that waits for the broker holds the loop the heartbeat's timer runs on:
    // the beat goes on from inside the wait, so a live host is never taken for dead.
    mqtt_->SetDuringWaits([this] { BeatIfDue(); });
    Env().server = mqtt_.get();
    return true;
  }
  error = "unknown server backend '" + name + "' in [Backends] Server (sim or mqtt)";
  return false;
}

bool BackendSelection::InstallPlc(const std::string& name, std::string& error) {
  if (name == "sim") {
    if (modbus_ || opcua_) {
      heartbeat_timer_.stop();
      ReleasePlcForThisThread();
      plc_factory_ = world_.PlcFactory();
      Env().plc_factory = plc_factory_;
      modbus_.reset();
      opcua_.reset();
    }
    return true;
  }
  if (name == "opcua") {
    opcua::OpcUaConfig config;
    const std::string settings = Env().module->SettingsFile();
    if (!ReadOpcUaSettings(settings, config, error)) return false;
    if (std::string warning = OpcUaPasswordFileWarning(settings); !warning.empty()) {
      warnings_.push_back(std::move(warning));
    }
    heartbeat_timer_.stop();
    ReleasePlcForThisThread();
    modbus_.reset();
    opcua_ = std::make_shared<opcua::OpcUaLink>(std::move(config), loop_);
    opcua_->on_event = [](const opcua::LinkEvent& e) {
      std::fprintf(stderr, "OPC UA: %s\n", e.Text().c_str());
    };
    plc_factory_ = opcua::PlcFactory(opcua_);
    Env().plc_factory = plc_factory_;
    if (!opcua_->config().heartbeat.empty()) heartbeat_timer_.start(kHeartbeatMs);
    return true;
  }
  if (name == "modbus") {
    modbus::ModbusConfig config;
    if (!ReadModbusSettings(Env().module->SettingsFile(), config, error)) return false;
    ReleasePlcForThisThread();
    opcua_.reset();
    modbus_ = std::make_shared<modbus::ModbusLink>(std::move(config));
    plc_factory_ = modbus::PlcFactory(modbus_);
    Env().plc_factory = plc_factory_;
    // The heartbeat comes from the event loop, between the stations' ticks: a tick
    // that waits for a slow PLC delays it by that tick at most, a frozen host stops it.
    heartbeat_timer_.stop();
    if (!modbus_->config().heartbeat.empty()) heartbeat_timer_.start(kHeartbeatMs);
    return true;
  }
  error = "unknown PLC backend '" + name + "' in [Backends] Plc (sim, modbus or opcua)";
  return false;
}

}  // namespace vk::runtime
