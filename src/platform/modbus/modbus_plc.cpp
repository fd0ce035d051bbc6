#include "platform/modbus/modbus_plc.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <utility>

#include "platform/modbus/errors.h"
#include "platform/modbus/link.h"
#include "platform/modbus/registers.h"
#include "platform/runtime_error.h"

namespace vk::modbus {

namespace {

bool UnitAddressable(int unit) { return (unit >= 0 && unit <= 247) || unit == 255; }

ModbusConfig Normalized(ModbusConfig config) {
  config.connections = std::max(1, config.connections);
  config.max_in_flight = std::clamp(config.max_in_flight, 1, kMaxInFlight);
  return config;
}

std::vector<std::unique_ptr<Wire>> MakeWires(const ModbusConfig& config, ModbusLink::Stats& stats) {
  std::vector<std::unique_ptr<Wire>> wires;
  for (int i = 0; i < config.connections; ++i) {
    wires.push_back(std::make_unique<Wire>(config, stats, i));
  }
  return wires;
}

std::vector<Variable> MakeVariables(const ModbusConfig& config) {
  std::vector<Variable> variables;
  variables.reserve(config.tags.size());
  for (const TagRow& row : config.tags) {
    Variable v{row};
    auto it = config.connection_of.find(row.name);
    if (it != config.connection_of.end() && it->second >= 0 && it->second < config.connections) {
      v.connection = it->second;
    }
    variables.push_back(std::move(v));
  }
  return variables;
}

std::unordered_map<std::string, int> ByName(const std::vector<Variable>& variables) {
  std::unordered_map<std::string, int> by_name;
  for (size_t i = 0; i < variables.size(); ++i) {
    by_name.emplace(variables[i].row.name, static_cast<int>(i));
  }
  return by_name;
}

Heartbeat MakeHeartbeat(const std::string& name, const std::vector<Variable>& variables,
                        const std::unordered_map<std::string, int>& by_name) {
  auto it = by_name.find(name);
  if (it == by_name.end()) return Heartbeat(name, -1, false);
  return Heartbeat(name, it->second,
                   variables[static_cast<size_t>(it->second)].row.type == RegisterType::Int16);
}

}  // namespace

std::vector<std::string> CheckConfig(const ModbusConfig& config) {
  std::vector<std::string> faults;
  if (config.connections < 1 || config.connections > kMaxConnections) {
    faults.push_back(std::to_string(config.connections) + " connections: 1 to " +
                     std::to_string(kMaxConnections) + " are possible");
  }
  if (config.max_in_flight < 1 || config.max_in_flight > kMaxInFlight) {
    faults.push_back(std::to_string(config.max_in_flight) + " requests in flight: 1 to " +
                     std::to_string(kMaxInFlight) + " are possible");
  }
  for (const TagRow& row : config.tags) {
    if (!UnitAddressable(row.unit)) {
      faults.push_back("'" + row.name + "': unit " + std::to_string(row.unit) +
                       " cannot be addressed (libmodbus addresses units 0 to 247 and 255)");
    }
  }
  return faults;
}

bool ResolveHost(const std::string& host, std::string& address, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) {
    error = "cannot look up the PLC's host '" + host + "': " + gai_strerror(rc);
    return false;
  }
  char text[NI_MAXHOST] = {};
  rc = getnameinfo(list->ai_addr, list->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST);
  freeaddrinfo(list);
  if (rc != 0) {
    error = "cannot look up the PLC's host '" + host + "': " + gai_strerror(rc);
    return false;
  }
  address = text;
  return true;
}

ModbusLink::Impl::Impl(ModbusConfig c)
    : config(Normalized(std::move(c))),
      wires(MakeWires(config, stats)),
      variables(MakeVariables(config)),
      by_name(ByName(variables)),
      image(config, variables, wires, stats),
      counted(static_cast<int>(variables.size())),
      heartbeat(MakeHeartbeat(config.heartbeat, variables, by_name)) {
  for (size_t i = 0; i < wires.size(); ++i) {
    // A PLC that was away may come back with other values and another program.
    wires[i]->on_connect = [this, i] { image.Forget(static_cast<int>(i)); };
  }
  for (const CountedArray& pair : config.counted) {
    const int counter = Resolve(pair.counter), array = Resolve(pair.array);
    if (counter < 0 || array < 0) continue;
    const TagRow& row = variables[static_cast<size_t>(counter)].row;
    std::vector<uint16_t> zeros(static_cast<size_t>(row.Registers()), 0);
    counted.Pair(counter, array, DecodeRegisters(row, zeros.data()));
  }
}

int ModbusLink::Impl::Resolve(const std::string& name) const {
  auto it = by_name.find(name);
  return it == by_name.end() ? -1 : it->second;
}

int ModbusLink::Impl::Known(int variable, const std::string& name) const {
  if (variable >= 0 && static_cast<size_t>(variable) < variables.size()) return variable;
  return Find(name);
}

int ModbusLink::Impl::Find(const std::string& name) const {
  const int index = Resolve(name);
  if (index < 0) {
    throw RuntimeError(modbuserr::kUnknownVariable, "PLC variable not in the tag map: " + name,
                       kSource);
  }
  return index;
}

void ModbusLink::Impl::Write(int index, const Value& value) {
  const Variable& v = variables[static_cast<size_t>(index)];
  const TagRow& row = v.row;
  if (row.table == Table::Input) {
    throw RuntimeError(
        modbuserr::kReadOnly,
        "PLC variable " + row.name + " is an input register, which cannot be written", kSource);
  }
  counted.EndTurn();
  std::vector<uint16_t> registers = EncodeValue(row, value);
  counted.Writing(index);
  try {
    WriteRegisters(*wires[static_cast<size_t>(v.connection)], row, registers, row.name);
  } catch (const RuntimeError&) {
    image.WriteFailed(index);
    throw;
  }
  image.Written(index, registers);
}

ModbusLink::ModbusLink(ModbusConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

ModbusLink::~ModbusLink() = default;

Value ModbusLink::Read(const std::string& name) { return impl_->Read(impl_->Find(name)); }

void ModbusLink::Write(const std::string& name, const Value& value) {
  Write(impl_->Resolve(name), name, value);
}

int ModbusLink::Resolve(const std::string& name) const { return impl_->Resolve(name); }

Value ModbusLink::Read(int variable, const std::string& name) {
  return impl_->Read(impl_->Known(variable, name));
}

void ModbusLink::Write(int variable, const std::string& name, const Value& value) {
  try {
    impl_->Write(impl_->Known(variable, name), value);
  } catch (const RuntimeError& e) {
    if (on_write) on_write(name, value, e.description());
    throw;
  }
  if (on_write) on_write(name, value, "");
}

ModbusLink::Stats ModbusLink::stats() const {
  Stats s = impl_->stats;
  s.counted_rereads = impl_->counted.rereads();
  return s;
}

const ModbusConfig& ModbusLink::config() const { return impl_->config; }

namespace {

class ModbusPlc : public PlcVariables {
 public:
  explicit ModbusPlc(std::shared_ptr<ModbusLink> link) : link_(std::move(link)) {}
  Value ReadVariable(const std::string& name) override { return link_->Read(name); }
  int16_t WriteVariable(const std::string& name, const Value& value) override {
    link_->Write(name, value);
    return 0;
  }
  // A handle is the variable's number in the map.
  PlcHandle Resolve(const std::string& name) override { return link_->Resolve(name); }
  Value Read(PlcHandle handle, const std::string& name) override {
    return link_->Read(handle, name);
  }
  int16_t Write(PlcHandle handle, const std::string& name, const Value& value) override {
    link_->Write(handle, name, value);
    return 0;
  }

 private:
  std::shared_ptr<ModbusLink> link_;
};

}  // namespace

std::function<std::unique_ptr<PlcVariables>()> PlcFactory(std::shared_ptr<ModbusLink> link) {
  return [link]() -> std::unique_ptr<PlcVariables> { return std::make_unique<ModbusPlc>(link); };
}

}  // namespace vk::modbus
