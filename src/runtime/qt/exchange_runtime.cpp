#include "runtime/qt/exchange_runtime.h"

#include <chrono>

#include "platform/environment.h"
#include "platform/mqtt/mqtt_server.h"
#include "runtime/qt/write_trace.h"

namespace vk::runtime {

ExchangeRuntime::ExchangeRuntime(const std::string& settings_file)
    : settings_(settings_file), backends_([this](const std::string& line) {
        // The connection's events also raise and clear its alarm, while this runtime lives.
        if (!closing_) keeper_.BrokerEvent(line);
      }) {
  KeepNumbersInC();
  QObject::connect(&quiet_timer_, &QTimer::timeout, [this] {
    alarms_.ClearQuiet();
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    watches_.CheckWaiting(std::chrono::duration<double>(now).count());
  });
  quiet_timer_.start(1000);
}

ExchangeRuntime::~ExchangeRuntime() {
  closing_ = true;
  routing_.TakeBack();
  alarms_.RemoveListener(&journal_);
  quiet_timer_.stop();
  Environment& env = Env();
  ReleasePlcForThisThread();
  env.plc_factory = nullptr;
  if (backends_.Owns(env.server) || calls_.Owns(env.server)) env.server = nullptr;
}

bool ExchangeRuntime::SelectBackends(const std::string& server, const std::string& plc,
                                     std::string& error) {
  if (!backends_.Select(server, plc, error)) return false;
  simulation_.SetSides(backends_.server_backend() == "sim", backends_.plc_backend() == "sim");
  // The links the connection alarms are of.
  keeper_.ForgetLinks();
  if (modbus::ModbusLink* link = backends_.modbus()) {
    const modbus::ModbusConfig& c = link->config();
    std::weak_ptr<modbus::ModbusLink> shared = backends_.modbus_link();
    keeper_.SetPlcLink(c.host + ":" + std::to_string(c.port), [shared]() -> int64_t {
      auto l = shared.lock();
      return l ? l->stats().requests : 0;
    });
  }
  if (mqtt::MqttServer* broker = backends_.mqtt()) {
    const mqtt::MqttConfig& c = broker->link().config();
    keeper_.SetBrokerLink(c.host + ":" + std::to_string(c.port));
  }
  if (calls_.watching()) WrapBackends();
  return true;
}

void ExchangeRuntime::WatchCalls() {
  if (!calls_.watching()) WrapBackends();
}

void ExchangeRuntime::ObserveWrites(WriteObserver& observer) {
  calls_.Observe(observer);
  WatchCalls();
}

void ExchangeRuntime::WrapBackends() { calls_.Wrap(backends_.server(), backends_.plc_factory()); }

std::string ExchangeRuntime::LoadLanguages() {
  return LoadHostLanguages(languages_, language_warnings_);
}

uint64_t ExchangeRuntime::AddHostEvent(const std::string& station, const std::string& description,
                                       const std::string& context) {
  return keeper_.Message(station, description, context);
}

bool ExchangeRuntime::OpenEventJournal(const std::string& path, std::string& error) {
  if (!journal_.Open(path, error)) return false;
  journal_.WriteExisting(alarms_);
  alarms_.RemoveListener(&journal_);
  alarms_.AddListener(&journal_);
  return true;
}

bool ExchangeRuntime::Acknowledge(uint64_t id) { return alarms_.Acknowledge(id, LocalOperator()); }

size_t ExchangeRuntime::AcknowledgeAll() { return alarms_.AcknowledgeAll(LocalOperator()); }

void ExchangeRuntime::TraceWrites() {
  runtime::TraceWrites(backends_.world(), backends_.mqtt(), backends_.modbus());
}

}  // namespace vk::runtime
