#include "platform/modbus/modbus_plc.h"

#include <modbus/modbus.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "platform/modbus/errors.h"
#include "platform/modbus/registers.h"
#include "platform/runtime_error.h"

namespace vk::modbus {

namespace {

using Clock = std::chrono::steady_clock;

int64_t Milliseconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

/// The exception a PLC answered, by its code.
std::string ExceptionName(int code) {
  switch (code) {
    case MODBUS_EXCEPTION_ILLEGAL_FUNCTION:
      return "Illegal function";
    case MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS:
      return "Illegal data address";
    case MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE:
      return "Illegal data value";
    case MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE:
      return "Server device failure";
    case MODBUS_EXCEPTION_ACKNOWLEDGE:
      return "Acknowledge";
    case MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY:
      return "Server device busy";
    case MODBUS_EXCEPTION_NEGATIVE_ACKNOWLEDGE:
      return "Negative acknowledge";
    case MODBUS_EXCEPTION_MEMORY_PARITY:
      return "Memory parity error";
    case MODBUS_EXCEPTION_GATEWAY_PATH:
      return "Gateway path unavailable";
    case MODBUS_EXCEPTION_GATEWAY_TARGET:
      return "Gateway target device failed to respond";
    default:
      return "Unknown exception";
  }
}

bool UnitAddressable(int unit) { return (unit >= 0 && unit <= 247) || unit == 255; }

/// Registers per request for `type`: the limit, less one when an element of two
/// registers would be cut.
int Chunk(int limit, RegisterType type) { return limit - limit % Width(type); }

/// A run of scalars in consecutive registers, read in one request.
struct Block {
  int unit = 1;
  Table table = Table::Holding;
  int first = 0;
  int count = 0;
  int rows = 0;
  std::vector<uint16_t> registers;
  Clock::time_point read_at{};
  bool valid = false;
  /// The PLC refused the block (an address in it it does not serve): its scalars are
  /// read one by one until the next connection.
  bool rows_alone = false;
};

struct Variable {
  TagRow row;
  int block = -1;  // index into the blocks; -1: read alone
  int offset = 0;  // of its first register in the block
};

std::string Registers(int unit, Table table, int first, int count) {
  return "unit " + std::to_string(unit) + ", " + TableName(table) + " registers " +
         std::to_string(first) + "-" + std::to_string(first + count - 1);
}

}  // namespace

std::vector<std::string> CheckConfig(const ModbusConfig& config) {
  std::vector<std::string> faults;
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

struct ModbusLink::Impl {
  ModbusConfig config;
  mutable std::mutex mutex;
  modbus_t* ctx = nullptr;  // set while connected
  int unit = -1;            // the unit ctx addresses
  Clock::time_point retry_at{};
  std::string unreachable;  // why the PLC is not reachable, during the hold-off
  std::unordered_map<std::string, Variable> variables;
  std::vector<Block> blocks;
  Stats stats;

  explicit Impl(ModbusConfig c) : config(std::move(c)) {
    for (const TagRow& row : config.tags) variables[row.name] = Variable{row, -1, 0};
    if (config.image_max_age_ms > 0) BuildBlocks();
  }

  ~Impl() { Close(); }

  void BuildBlocks() {
    std::vector<const TagRow*> scalars;
    for (const TagRow& row : config.tags) {
      if (row.count == 1) scalars.push_back(&row);
    }
    std::sort(scalars.begin(), scalars.end(), [](const TagRow* a, const TagRow* b) {
      return std::tie(a->unit, a->table, a->address) < std::tie(b->unit, b->table, b->address);
    });
    for (const TagRow* row : scalars) {
      Block* last = blocks.empty() ? nullptr : &blocks.back();
      bool joins = last != nullptr && last->unit == row->unit && last->table == row->table &&
                   last->first + last->count == row->address &&
                   last->count + row->Registers() <= kMaxReadRegisters;
      if (!joins) {
        Block b;
        b.unit = row->unit;
        b.table = row->table;
        b.first = row->address;
        blocks.push_back(std::move(b));
        last = &blocks.back();
      }
      Variable& v = variables[row->name];
      v.block = static_cast<int>(blocks.size()) - 1;
      v.offset = last->count;
      last->count += row->Registers();
      ++last->rows;
    }
    for (Block& b : blocks) b.registers.assign(static_cast<size_t>(b.count), 0);
  }

  std::string Endpoint() const { return config.host + ":" + std::to_string(config.port); }

  const Variable& Find(const std::string& name) const {
    auto it = variables.find(name);
    if (it == variables.end()) {
      throw RuntimeError(modbuserr::kUnknownVariable, "PLC variable not in the tag map: " + name,
                         kSource);
    }
    return it->second;
  }

  void Close() {
    if (ctx == nullptr) return;
    modbus_close(ctx);
    modbus_free(ctx);
    ctx = nullptr;
  }

  /// Closes the connection and lets every call fail at once for the hold-off.
  void HoldOff(const std::string& why) {
    Close();
    unreachable = why;
    retry_at = Clock::now() + std::chrono::milliseconds(kHoldOffMs);
  }

  static void SetTimeout(modbus_t* c, int ms) {
    modbus_set_response_timeout(c, static_cast<uint32_t>(ms / 1000),
                                static_cast<uint32_t>(ms % 1000) * 1000);
  }

  /// False when the connection is known to be gone: the PLC closed it or it failed
  /// since the last call. Bytes that nobody asked for are thrown away.
  bool StillOpen() {
    int fd = modbus_get_socket(ctx);
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r == 0) return true;
    if (r < 0) return errno == EINTR;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    char c = 0;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    modbus_flush(ctx);
    return true;
  }

  /// Makes sure there is a connection, or raises "PLC not reachable".
  void Connection(const std::string& what) {
    if (ctx != nullptr && !StillOpen()) Close();  // noticed now: connect again at once
    if (ctx != nullptr) return;
    Clock::time_point now = Clock::now();
    if (now < retry_at) {
      throw RuntimeError(modbuserr::kNotReachable,
                         "PLC not reachable: " + Endpoint() + ": " + unreachable + " (" + what +
                             " not made; next attempt in " +
                             std::to_string(Milliseconds(retry_at - now)) + " ms)",
                         kSource);
    }
    ++stats.attempts;
    modbus_t* c = modbus_new_tcp_pi(config.host.c_str(), std::to_string(config.port).c_str());
    if (c == nullptr) {
      std::string why = std::strerror(errno);
      HoldOff(why);
      throw RuntimeError(modbuserr::kNotReachable,
                         "PLC not reachable: " + Endpoint() + ": " + why + " (" + what + ")",
                         kSource);
    }
    modbus_set_error_recovery(c, MODBUS_ERROR_RECOVERY_NONE);
    // libmodbus waits for a connection as long as for an answer.
    SetTimeout(c, config.connect_timeout_ms);
    // No time between bytes: the response time-out then bounds the whole answer.
    modbus_set_byte_timeout(c, 0, 0);
    if (modbus_connect(c) == -1) {
      int e = errno;
      bool too_slow = Clock::now() - now >= std::chrono::milliseconds(config.connect_timeout_ms);
      modbus_free(c);
      std::string why =
          too_slow || e == EINPROGRESS
              ? "no connection within " + std::to_string(config.connect_timeout_ms) + " ms"
              : std::string(modbus_strerror(e));
      HoldOff(why);
      throw RuntimeError(modbuserr::kNotReachable,
                         "PLC not reachable: " + Endpoint() + ": " + why + " (" + what + ")",
                         kSource);
    }
    SetTimeout(c, config.response_timeout_ms);
    ctx = c;
    unit = -1;
    ++stats.connects;
    // A PLC that was away may come back with other values and another program.
    for (Block& b : blocks) b.valid = b.rows_alone = false;
  }

  /// One request: `call` runs it on the connection. A failure raises with `what`
  /// and leaves the connection as the failure requires.
  template <class Call>
  void Request(int request_unit, const std::string& what, Call call) {
    Connection(what);
    if (unit != request_unit) {
      modbus_set_slave(ctx, request_unit);
      unit = request_unit;
    }
    ++stats.requests;
    if (call(ctx) != -1) return;
    int e = errno;
    if (e > MODBUS_ENOBASE && e < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX) {
      int code = e - MODBUS_ENOBASE;
      throw RuntimeError(
          modbuserr::kException,
          "PLC exception " + std::to_string(code) + " (" + ExceptionName(code) + ") to " + what,
          kSource);
    }
    if (e == ETIMEDOUT) {
      std::string why = "no answer within " + std::to_string(config.response_timeout_ms) + " ms";
      HoldOff(why);
      throw RuntimeError(modbuserr::kTimeOut, "PLC time-out: " + why + " to " + what, kSource);
    }
    Close();
    if (e >= EMBBADCRC && e <= EMBBADSLAVE) {
      throw RuntimeError(
          modbuserr::kBadAnswer,
          "PLC answer broke the protocol (" + std::string(modbus_strerror(e)) + ") to " + what,
          kSource);
    }
    throw RuntimeError(
        modbuserr::kConnectionLost,
        "PLC connection lost (" + std::string(modbus_strerror(e)) + ") during " + what, kSource);
  }

  void ReadRegisters(int read_unit, Table table, int first, int count, RegisterType type,
                     uint16_t* out, const std::string& what) {
    const int chunk = Chunk(kMaxReadRegisters, type);
    for (int done = 0; done < count; done += chunk) {
      int n = std::min(chunk, count - done);
      Request(read_unit, what, [&](modbus_t* c) {
        return table == Table::Holding
                   ? modbus_read_registers(c, first + done, n, out + done)
                   : modbus_read_input_registers(c, first + done, n, out + done);
      });
    }
  }

  void WriteRegisters(const TagRow& row, const std::vector<uint16_t>& registers,
                      const std::string& what) {
    const int count = static_cast<int>(registers.size());
    if (count == 1) {
      Request(row.unit, what,
              [&](modbus_t* c) { return modbus_write_register(c, row.address, registers[0]); });
      return;
    }
    const int chunk = Chunk(kMaxWriteRegisters, row.type);
    for (int done = 0; done < count; done += chunk) {
      int n = std::min(chunk, count - done);
      std::string part = done == 0
                             ? what
                             : what + " (registers " + std::to_string(row.address) + "-" +
                                   std::to_string(row.address + done - 1) + " were written before)";
      Request(row.unit, part, [&](modbus_t* c) {
        return modbus_write_registers(c, row.address + done, n, registers.data() + done);
      });
    }
  }

  Value Read(const std::string& name) {
    const Variable& v = Find(name);
    const TagRow& row = v.row;
    if (v.block >= 0 && !blocks[static_cast<size_t>(v.block)].rows_alone) {
      Block& b = blocks[static_cast<size_t>(v.block)];
      Clock::time_point now = Clock::now();
      if (b.valid && now - b.read_at < std::chrono::milliseconds(config.image_max_age_ms)) {
        ++stats.image_reads;
        return DecodeRegisters(row, &b.registers[static_cast<size_t>(v.offset)]);
      }
      try {
        ReadRegisters(b.unit, b.table, b.first, b.count, RegisterType::Int16, b.registers.data(),
                      "the read of " + name + " (in one request with " +
                          Registers(b.unit, b.table, b.first, b.count) + ")");
        b.valid = true;
        b.read_at = now;
        return DecodeRegisters(row, &b.registers[static_cast<size_t>(v.offset)]);
      } catch (const RuntimeError& e) {
        b.valid = false;
        if (e.number() != modbuserr::kException || b.rows == 1) throw;
        b.rows_alone = true;  // read this one alone below, and the others from now on
      }
    }
    std::vector<uint16_t> registers(static_cast<size_t>(row.Registers()));
    ReadRegisters(row.unit, row.table, row.address, row.Registers(), row.type, registers.data(),
                  "the read of " + name + " (" +
                      Registers(row.unit, row.table, row.address, row.Registers()) + ")");
    return DecodeRegisters(row, registers.data());
  }

  void Write(const std::string& name, const Value& value) {
    const Variable& v = Find(name);
    const TagRow& row = v.row;
    if (row.table == Table::Input) {
      throw RuntimeError(modbuserr::kReadOnly,
                         "PLC variable " + name + " is an input register, which cannot be written",
                         kSource);
    }
    std::vector<uint16_t> registers = EncodeValue(row, value);
    Block* b = v.block >= 0 ? &blocks[static_cast<size_t>(v.block)] : nullptr;
    try {
      WriteRegisters(
          row, registers,
          "the write of " + name + " (" +
              Registers(row.unit, row.table, row.address, static_cast<int>(registers.size())) +
              ")");
    } catch (const RuntimeError&) {
      if (b != nullptr) b->valid = false;  // the PLC may or may not hold the value now
      throw;
    }
    if (b != nullptr) {
      std::copy(registers.begin(), registers.end(),
                b->registers.begin() + static_cast<std::ptrdiff_t>(v.offset));
    }
  }
};

ModbusLink::ModbusLink(ModbusConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

ModbusLink::~ModbusLink() = default;

Value ModbusLink::Read(const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->Read(name);
}

void ModbusLink::Write(const std::string& name, const Value& value) {
  try {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->Write(name, value);
  } catch (const RuntimeError& e) {
    if (on_write) on_write(name, value, e.description());
    throw;
  }
  if (on_write) on_write(name, value, "");
}

ModbusLink::Stats ModbusLink::stats() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->stats;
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

 private:
  std::shared_ptr<ModbusLink> link_;
};

}  // namespace

std::function<std::unique_ptr<PlcVariables>()> PlcFactory(std::shared_ptr<ModbusLink> link) {
  return [link]() -> std::unique_ptr<PlcVariables> { return std::make_unique<ModbusPlc>(link); };
}

}  // namespace vk::modbus
