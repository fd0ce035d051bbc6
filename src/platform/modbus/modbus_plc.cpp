#include "platform/modbus/modbus_plc.h"

#include <modbus/modbus.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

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
#include "platform/plc/counted_arrays.h"
#include "platform/plc/process_image.h"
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

/// A run of scalars in consecutive registers of one unit and table, read in one
/// request: a block of the process image, with the same number there.
struct Block {
  int unit = 1;
  Table table = Table::Holding;
  int first = 0;               // its first register
  int count = 0;               // registers
  std::vector<int> variables;  // its scalars, in the image's order
};

struct Variable {
  TagRow row;
  int connection = 0;  // the index of the connection it is read and written on
  int scalar = -1;     // its number in the process image; -1: read alone
  int offset = 0;      // of its first register in its block
};

std::string Registers(int unit, Table table, int first, int count) {
  return "unit " + std::to_string(unit) + ", " + TableName(table) + " registers " +
         std::to_string(first) + "-" + std::to_string(first + count - 1);
}

}  // namespace

std::vector<std::string> CheckConfig(const ModbusConfig& config) {
  std::vector<std::string> faults;
  if (config.connections < 1 || config.connections > kMaxConnections) {
    faults.push_back(std::to_string(config.connections) + " connections: 1 to " +
                     std::to_string(kMaxConnections) + " are possible");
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

namespace {

/// What one request asks: its function, unit, first register and count, and for a
/// write the registers to write.
struct Ask {
  int unit = 1;
  uint8_t function = 0;
  int address = 0;
  int count = 0;
  const uint16_t* values = nullptr;
};

constexpr size_t kHeaderBytes = 7;     // transaction, protocol, length, unit
constexpr int kMaxAnswerLength = 254;  // the header's length field: the unit and a PDU of 253

int Word(const uint8_t* p) { return (p[0] << 8) | p[1]; }

void PutWord(std::vector<uint8_t>& out, int value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value & 0xFF));
}

/// "12 in place of 10", for what differed between a request and its answer.
std::string InPlaceOf(const std::string& what, int got, int asked) {
  return what + " " + std::to_string(got) + " in place of " + std::to_string(asked);
}

bool IsRead(uint8_t function) {
  return function == MODBUS_FC_READ_HOLDING_REGISTERS || function == MODBUS_FC_READ_INPUT_REGISTERS;
}

}  // namespace

/// One Modbus TCP connection to the PLC: its socket (libmodbus makes it), the
/// transactions of its requests and the checks of their answers, its hold-off.
struct Wire {
  Wire(const ModbusConfig& c, ModbusLink::Stats& s, int i) : config(c), stats(s), index(i) {}
  ~Wire() { Close(); }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  const ModbusConfig& config;
  ModbusLink::Stats& stats;
  const int index;
  modbus_t* ctx = nullptr;  // set while connected; it made the connection, the requests are ours
  int fd = -1;
  uint16_t transaction = 0;         // of the last request on this connection
  Clock::time_point quiet_since{};  // the last answer, or the connection
  Clock::time_point retry_at{};
  std::string unreachable;           // why the PLC is not reachable, during the hold-off
  std::function<void()> on_connect;  // a new connection: what was read before may have changed

  /// "HOST:PORT", with the connection's number where there are several.
  std::string Endpoint() const {
    std::string endpoint = config.host + ":" + std::to_string(config.port);
    if (config.connections > 1) {
      endpoint += " (connection " + std::to_string(index + 1) + " of " +
                  std::to_string(config.connections) + ")";
    }
    return endpoint;
  }

  void Close() {
    if (ctx == nullptr) return;
    modbus_close(ctx);
    modbus_free(ctx);
    ctx = nullptr;
    fd = -1;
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

  /// False when the connection is known to be gone: the PLC closed it (it restarted)
  /// or sent bytes that no request asked for, which no later answer may be mixed with.
  bool StillOpen() const {
    char c = 0;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    return false;
  }

  /// Makes sure there is a connection, or raises "PLC not reachable". A connection
  /// that has been quiet for a while is looked at first; one in use moments ago is
  /// not, which spares a system call per request in a burst.
  void Connect(const std::string& what) {
    if (ctx != nullptr && Clock::now() - quiet_since >= std::chrono::milliseconds(kQuietCheckMs) &&
        !StillOpen()) {
      Close();  // noticed now: connect again at once
    }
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
    ctx = c;
    fd = modbus_get_socket(c);
    transaction = 0;
    quiet_since = Clock::now();
    ++stats.connects;
    if (on_connect) on_connect();
  }

  [[noreturn]] void TimedOut(const std::string& what) {
    std::string why = "no answer within " + std::to_string(config.response_timeout_ms) + " ms";
    HoldOff(why);
    throw RuntimeError(modbuserr::kTimeOut, "PLC time-out: " + why + " to " + what, kSource);
  }

  [[noreturn]] void Lost(const std::string& why, const std::string& what) {
    Close();
    throw RuntimeError(modbuserr::kConnectionLost,
                       "PLC connection lost (" + why + ") during " + what, kSource);
  }

  /// An answer that is not the request's: nothing of it is used, and the connection
  /// goes, so that no later answer is taken from a stream that carried it.
  [[noreturn]] void Refused(const std::string& differed, const std::string& what) {
    Close();
    throw RuntimeError(modbuserr::kBadAnswer,
                       "PLC answer does not belong to the request (" + differed + ") to " + what,
                       kSource);
  }

  [[noreturn]] void Broken(const std::string& fault, const std::string& what) {
    Close();
    throw RuntimeError(modbuserr::kBadAnswer,
                       "PLC answer broke the protocol (" + fault + ") to " + what, kSource);
  }

  /// Waits until the socket is ready for `events` or the deadline passes.
  bool Wait(short events, Clock::time_point deadline) const {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Round up, so that a wait of less than a millisecond does not spin.
      int ms = std::max<int>(0, static_cast<int>(left.count()) + 1);
      if (deadline <= Clock::now()) return false;
      pollfd p{fd, events, 0};
      int r = poll(&p, 1, ms);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return true;  // the next call tells what is wrong
    }
  }

  void Send(const std::vector<uint8_t>& adu, Clock::time_point deadline, const std::string& what) {
    size_t sent = 0;
    while (sent < adu.size()) {
      ssize_t n = send(fd, adu.data() + sent, adu.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!Wait(POLLOUT, deadline)) TimedOut(what);
      } else {
        Lost(std::strerror(errno), what);
      }
    }
  }

  /// Exactly `count` bytes of the answer into `out`.
  void Receive(uint8_t* out, size_t count, Clock::time_point deadline, const std::string& what) {
    size_t got = 0;
    while (got < count) {
      ssize_t n = recv(fd, out + got, count - got, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0) {
        Lost("the PLC closed the connection", what);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (!Wait(POLLIN, deadline)) TimedOut(what);
      } else {
        Lost(std::strerror(errno), what);
      }
    }
  }

  /// One request and its answer, checked against the request before anything of it
  /// is used: transaction, protocol and unit in the header; then the function (or
  /// its exception); for a read the byte count, for a write the echo of its address
  /// and its value or quantity. A read's registers go to `out`.
  void Exchange(const Ask& ask, uint16_t* out, const std::string& what) {
    Connect(what);
    const uint16_t id = ++transaction;
    std::vector<uint8_t> adu;
    adu.reserve(kHeaderBytes + 6 + static_cast<size_t>(ask.count) * 2);
    PutWord(adu, id);
    PutWord(adu, 0);
    PutWord(adu, 0);  // the length, below
    adu.push_back(static_cast<uint8_t>(ask.unit));
    adu.push_back(ask.function);
    PutWord(adu, ask.address);
    if (ask.function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
      PutWord(adu, ask.values[0]);
    } else {
      PutWord(adu, ask.count);
    }
    if (ask.function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
      adu.push_back(static_cast<uint8_t>(ask.count * 2));
      for (int i = 0; i < ask.count; ++i) PutWord(adu, ask.values[i]);
    }
    const int length = static_cast<int>(adu.size() - 6);
    adu[4] = static_cast<uint8_t>(length >> 8);
    adu[5] = static_cast<uint8_t>(length & 0xFF);
    ++stats.requests;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(config.response_timeout_ms);
    Send(adu, deadline, what);

    uint8_t answer[kHeaderBytes + kMaxAnswerLength] = {};
    Receive(answer, kHeaderBytes, deadline, what);
    const int answer_length = Word(answer + 4);
    if (answer_length < 2 || answer_length > kMaxAnswerLength) {
      Broken("a length of " + std::to_string(answer_length) + " in its header", what);
    }
    Receive(answer + kHeaderBytes, static_cast<size_t>(answer_length - 1), deadline, what);
    quiet_since = Clock::now();
    const uint8_t* pdu = answer + kHeaderBytes;
    const int pdu_length = answer_length - 1;

    if (Word(answer) != id) Refused(InPlaceOf("transaction", Word(answer), id), what);
    if (Word(answer + 2) != 0) Refused(InPlaceOf("protocol", Word(answer + 2), 0), what);
    if (answer[6] != ask.unit) Refused(InPlaceOf("unit", answer[6], ask.unit), what);
    if (pdu[0] == (ask.function | 0x80)) {
      if (pdu_length != 2) {
        Broken("an exception of " + std::to_string(pdu_length) + " bytes in place of 2", what);
      }
      const int code = pdu[1];
      throw RuntimeError(
          modbuserr::kException,
          "PLC exception " + std::to_string(code) + " (" + ExceptionName(code) + ") to " + what,
          kSource);
    }
    if (pdu[0] != ask.function) Refused(InPlaceOf("function", pdu[0], ask.function), what);
    if (IsRead(ask.function)) {
      if (pdu_length < 2 || pdu[1] != ask.count * 2) {
        Refused(InPlaceOf("byte count", pdu_length < 2 ? 0 : pdu[1], ask.count * 2), what);
      }
      if (pdu_length != 2 + ask.count * 2) {
        Broken("a length of " + std::to_string(answer_length) + " in its header for " +
                   std::to_string(ask.count) + " registers",
               what);
      }
      for (int i = 0; i < ask.count; ++i) {
        out[i] = static_cast<uint16_t>(Word(pdu + 2 + 2 * i));
      }
      return;
    }
    if (pdu_length != 5) {
      Broken("an echo of " + std::to_string(pdu_length) + " bytes in place of 5", what);
    }
    if (Word(pdu + 1) != ask.address) {
      Refused(InPlaceOf("address", Word(pdu + 1), ask.address) + " in the echo", what);
    }
    if (ask.function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
      if (Word(pdu + 3) != ask.values[0]) {
        Refused(InPlaceOf("value", Word(pdu + 3), ask.values[0]) + " in the echo", what);
      }
    } else if (Word(pdu + 3) != ask.count) {
      Refused(InPlaceOf("quantity", Word(pdu + 3), ask.count) + " in the echo", what);
    }
  }
};

struct ModbusLink::Impl : plc::VariableReads {
  ModbusConfig config;
  mutable std::mutex mutex;
  Stats stats;
  std::vector<std::unique_ptr<Wire>> wires;  // the connections, by their index
  std::vector<Variable> variables;           // in the map's order
  std::unordered_map<std::string, int> by_name;
  plc::ProcessImage image;
  std::vector<Block> blocks;  // the image's blocks, by their number there
  std::vector<uint16_t> block_registers;
  plc::CountedArrays counted;
  uint16_t beat = 0;  // the heartbeat's last value

  explicit Impl(ModbusConfig c)
      : config(std::move(c)),
        image(config.image_max_age_ms),
        counted(static_cast<int>(config.tags.size())) {
    config.connections = std::max(1, config.connections);
    for (int i = 0; i < config.connections; ++i) {
      wires.push_back(std::make_unique<Wire>(config, stats, i));
      // A PLC that was away may come back with other values and another program.
      wires.back()->on_connect = [this, i] { image.Forget(i); };
    }
    variables.reserve(config.tags.size());
    for (const TagRow& row : config.tags) {
      Variable v{row};
      auto it = config.connection_of.find(row.name);
      if (it != config.connection_of.end() && it->second >= 0 && it->second < config.connections) {
        v.connection = it->second;
      }
      by_name.emplace(row.name, static_cast<int>(variables.size()));
      variables.push_back(std::move(v));
    }
    if (image.enabled()) BuildBlocks();
    for (const CountedArray& pair : config.counted) {
      auto counter = by_name.find(pair.counter), array = by_name.find(pair.array);
      if (counter == by_name.end() || array == by_name.end()) continue;
      const TagRow& row = variables[static_cast<size_t>(counter->second)].row;
      std::vector<uint16_t> zeros(static_cast<size_t>(row.Registers()), 0);
      counted.Pair(counter->second, array->second, DecodeRegisters(row, zeros.data()));
    }
  }

  void BuildBlocks() {
    std::vector<int> scalars;
    for (size_t i = 0; i < variables.size(); ++i) {
      if (variables[i].row.count == 1) scalars.push_back(static_cast<int>(i));
    }
    std::sort(scalars.begin(), scalars.end(), [&](int a, int b) {
      const Variable &x = variables[static_cast<size_t>(a)], &y = variables[static_cast<size_t>(b)];
      return std::tie(x.connection, x.row.unit, x.row.table, x.row.address) <
             std::tie(y.connection, y.row.unit, y.row.table, y.row.address);
    });
    std::vector<int> connection_of;  // by block
    for (int index : scalars) {
      const Variable& scalar = variables[static_cast<size_t>(index)];
      const TagRow& row = scalar.row;
      Block* last = blocks.empty() ? nullptr : &blocks.back();
      bool joins = last != nullptr && connection_of.back() == scalar.connection &&
                   last->unit == row.unit && last->table == row.table &&
                   last->first + last->count == row.address &&
                   last->count + row.Registers() <= kMaxReadRegisters;
      if (!joins) {
        Block b;
        b.unit = row.unit;
        b.table = row.table;
        b.first = row.address;
        blocks.push_back(std::move(b));
        connection_of.push_back(scalar.connection);
        last = &blocks.back();
      }
      last->variables.push_back(index);
      last->count += row.Registers();
    }
    for (size_t b = 0; b < blocks.size(); ++b) {
      const int number =
          image.AddBlock(connection_of[b], static_cast<int>(blocks[b].variables.size()));
      int offset = 0;
      for (size_t k = 0; k < blocks[b].variables.size(); ++k) {
        Variable& v = variables[static_cast<size_t>(blocks[b].variables[k])];
        v.scalar = image.first(number) + static_cast<int>(k);
        v.offset = offset;
        offset += v.row.Registers();
      }
    }
  }

  int Find(const std::string& name) const {
    auto it = by_name.find(name);
    if (it == by_name.end()) {
      throw RuntimeError(modbuserr::kUnknownVariable, "PLC variable not in the tag map: " + name,
                         kSource);
    }
    return it->second;
  }

  void ReadRegisters(int connection, int read_unit, Table table, int first, int count,
                     RegisterType type, uint16_t* out, const std::string& what) {
    Wire& wire = *wires[static_cast<size_t>(connection)];
    const int chunk = Chunk(kMaxReadRegisters, type);
    const uint8_t function =
        table == Table::Holding ? MODBUS_FC_READ_HOLDING_REGISTERS : MODBUS_FC_READ_INPUT_REGISTERS;
    for (int done = 0; done < count; done += chunk) {
      int n = std::min(chunk, count - done);
      wire.Exchange({read_unit, function, first + done, n, nullptr}, out + done, what);
    }
  }

  void WriteRegisters(const Variable& v, const std::vector<uint16_t>& registers,
                      const std::string& what) {
    const TagRow& row = v.row;
    Wire& wire = *wires[static_cast<size_t>(v.connection)];
    const int count = static_cast<int>(registers.size());
    if (count == 1) {
      wire.Exchange({row.unit, MODBUS_FC_WRITE_SINGLE_REGISTER, row.address, 1, registers.data()},
                    nullptr, what);
      return;
    }
    const int chunk = Chunk(kMaxWriteRegisters, row.type);
    for (int done = 0; done < count; done += chunk) {
      int n = std::min(chunk, count - done);
      std::string part = done == 0
                             ? what
                             : what + " (registers " + std::to_string(row.address) + "-" +
                                   std::to_string(row.address + done - 1) + " were written before)";
      wire.Exchange({row.unit, MODBUS_FC_WRITE_MULTIPLE_REGISTERS, row.address + done, n,
                     registers.data() + done},
                    nullptr, part);
    }
  }

  /// Reads block `number` of the image in one request and sets its scalars; `name`
  /// names the variable whose read asked for it.
  void ReadBlock(int number, const std::string& name) {
    const Block& b = blocks[static_cast<size_t>(number)];
    const Clock::time_point sent = Clock::now();
    block_registers.resize(static_cast<size_t>(b.count));
    ReadRegisters(image.group(number), b.unit, b.table, b.first, b.count, RegisterType::Int16,
                  block_registers.data(),
                  "the read of " + name + " (in one request with " +
                      Registers(b.unit, b.table, b.first, b.count) + ")");
    for (size_t k = 0; k < b.variables.size(); ++k) {
      const Variable& v = variables[static_cast<size_t>(b.variables[k])];
      image.Set(image.first(number) + static_cast<int>(k),
                DecodeRegisters(v.row, &block_registers[static_cast<size_t>(v.offset)]));
    }
    image.Filled(number, sent);
  }

  /// A variable's value: a scalar of a block from the image while the image answers
  /// it (never when `fresh`; `from_image` tells), else by a request.
  Value ReadValue(int index, bool fresh, bool* from_image) override {
    if (from_image != nullptr) *from_image = false;
    const Variable& v = variables[static_cast<size_t>(index)];
    const TagRow& row = v.row;
    const std::string& name = row.name;
    if (v.scalar >= 0 && !image.alone(image.block_of(v.scalar))) {
      const int block = image.block_of(v.scalar);
      if (!fresh && image.Answers(block, Clock::now())) {
        ++stats.image_reads;
        if (from_image != nullptr) *from_image = true;
        return image.value(v.scalar);
      }
      try {
        ReadBlock(block, name);
        return image.value(v.scalar);
      } catch (const RuntimeError& e) {
        image.Drop(block);
        if (e.number() != modbuserr::kException ||
            blocks[static_cast<size_t>(block)].variables.size() == 1) {
          throw;
        }
        image.ReadAlone(block);  // read this one alone below, and the others from now on
      }
    }
    std::vector<uint16_t> registers(static_cast<size_t>(row.Registers()));
    ReadRegisters(v.connection, row.unit, row.table, row.address, row.Registers(), row.type,
                  registers.data(),
                  "the read of " + name + " (" +
                      Registers(row.unit, row.table, row.address, row.Registers()) + ")");
    return DecodeRegisters(row, registers.data());
  }

  Value Read(const std::string& name) { return counted.Read(Find(name), *this); }

  void Write(const std::string& name, const Value& value) {
    const int index = Find(name);
    const Variable& v = variables[static_cast<size_t>(index)];
    const TagRow& row = v.row;
    if (row.table == Table::Input) {
      throw RuntimeError(modbuserr::kReadOnly,
                         "PLC variable " + name + " is an input register, which cannot be written",
                         kSource);
    }
    counted.EndTurn();
    std::vector<uint16_t> registers = EncodeValue(row, value);
    counted.Writing(index);
    try {
      WriteRegisters(
          v, registers,
          "the write of " + name + " (" +
              Registers(row.unit, row.table, row.address, static_cast<int>(registers.size())) +
              ")");
    } catch (const RuntimeError&) {
      // The PLC may or may not hold the value now.
      if (v.scalar >= 0) image.Drop(image.block_of(v.scalar));
      throw;
    }
    if (v.scalar >= 0) image.Set(v.scalar, DecodeRegisters(row, registers.data()));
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

bool ModbusLink::Beat() {
  if (impl_->config.heartbeat.empty()) return false;
  const std::string& name = impl_->config.heartbeat;
  Value value;
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& i = *impl_;
    ++i.beat;
    auto v = i.by_name.find(name);
    const bool signed16 =
        v != i.by_name.end() &&
        i.variables[static_cast<size_t>(v->second)].row.type == RegisterType::Int16;
    value = signed16 ? Value::Int16(static_cast<int16_t>(i.beat)) : Value::Int32(i.beat);
    // A counted array's read may follow its counter's: the heartbeat comes between
    // them from the host's loop, and is none of their business.
    const plc::CountedArrays::Turn turn = i.counted.turn();
    try {
      i.Write(name, value);
      ++i.stats.beats;
    } catch (const RuntimeError& e) {
      failure = e.description();
    }
    i.counted.Resume(turn);
  }
  if (on_write) on_write(name, value, failure);
  return failure.empty();
}

ModbusLink::Stats ModbusLink::stats() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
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

 private:
  std::shared_ptr<ModbusLink> link_;
};

}  // namespace

std::function<std::unique_ptr<PlcVariables>()> PlcFactory(std::shared_ptr<ModbusLink> link) {
  return [link]() -> std::unique_ptr<PlcVariables> { return std::make_unique<ModbusPlc>(link); };
}

}  // namespace vk::modbus
