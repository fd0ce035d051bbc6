#pragma once

// The wire of the Modbus backend: one Modbus TCP connection to the PLC, the requests
// made on it and the checks of their answers. Inside the backend only.

#include <modbus/modbus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/modbus/modbus_plc.h"
#include "platform/modbus/tag_map.h"
#include "platform/runtime_error.h"

namespace vk::modbus {

using Clock = std::chrono::steady_clock;

/// What a request is for, in the words of its errors ("the read of NAME (unit 1,
/// holding registers 0-4)"); made into text only when an error names it, so that a
/// request costs no text.
struct Purpose {
  enum class Kind : uint8_t {
    Read,          // a variable read by itself
    ReadInBlock,   // a variable read with its block of the process image
    ReadForImage,  // a block of the process image, read with another block
    Write,
  };
  Kind kind = Kind::Read;
  const std::string* name = nullptr;  // the variable's; none for ReadForImage
  int unit = 1;
  Table table = Table::Holding;
  int first = 0;  // registers first to first + count - 1
  int count = 0;
  /// A write split into requests: the registers before this one's were written (from
  /// `first`, this many); 0 for the first request.
  int written_before = 0;

  std::string Text() const;
};

/// "unit 1, holding registers 0-4".
std::string Registers(int unit, Table table, int first, int count);

/// What one request asks: its function, unit, first register and count, and for a
/// write the registers to write.
struct Ask {
  int unit = 1;
  uint8_t function = 0;
  int address = 0;
  int count = 0;
  const uint16_t* values = nullptr;
};

/// One read of several that go out on a connection together (Wire::ReadTogether).
struct BlockRead {
  Ask ask;
  uint16_t* out = nullptr;  // the ask.count registers it reads
  Purpose purpose;
  Clock::time_point sent{};  // when its request went out
  bool answered = false;     // its answer came and was checked; then `out` holds it,
  int exception = 0;         // unless the PLC answered this exception code
};

/// The RuntimeError of an exception the PLC answered to a request.
RuntimeError ExceptionError(int code, const Purpose& purpose);

/// One Modbus TCP connection to the PLC: its socket (libmodbus makes it), the
/// transactions of its requests and the checks of their answers, its hold-off (see
/// ModbusLink for the rules). Errors are RuntimeErrors of source "Modbus".
class Wire {
 public:
  Wire(const ModbusConfig& config, ModbusLink::Stats& stats, int index)
      : config_(config), stats_(stats), index_(index) {}
  ~Wire() { Close(); }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  /// A new connection was made: what was read before may have changed.
  std::function<void()> on_connect;

  /// One request and its answer, checked against the request before anything of it is
  /// used: transaction, protocol and unit in the header; then the function (or its
  /// exception); for a read the byte count, for a write the echo of its address and its
  /// value or quantity. A read's registers go to `out`.
  void Exchange(const Ask& ask, uint16_t* out, const Purpose& purpose);

  /// The reads of `reads` with up to `most` requests in flight at once (in their order,
  /// each sent as an answer makes room), each answer matched to its request by its
  /// transaction and checked as Exchange checks it. An exception answers its own read
  /// (BlockRead::exception) and the others go on. Any other fault (no answer within
  /// the time-out of the oldest request in flight, an answer that is no request's or
  /// breaks the protocol, a lost connection) raises as Exchange raises it, naming the
  /// read it was the fault of; what was answered before stays answered.
  void ReadTogether(std::vector<BlockRead>& reads, int most);

 private:
  /// "HOST:PORT", with the connection's number where there are several.
  std::string Endpoint() const;
  void Close();
  /// Resets the connection (see the .cpp: nothing it held goes out later) and lets every
  /// call fail at once for the hold-off.
  void HoldOff(const std::string& why);
  /// False when the connection is known to be gone: the PLC closed it (it restarted) or
  /// sent bytes that no request asked for, which no later answer may be mixed with.
  bool StillOpen() const;
  /// Makes sure there is a connection, or raises "PLC not reachable". A connection that
  /// has been quiet for a while is looked at first; one in use moments ago is not, which
  /// spares a system call per request in a burst.
  void Connect(const Purpose& purpose);
  [[noreturn]] void TimedOut(const Purpose& purpose);
  [[noreturn]] void Lost(const std::string& why, const Purpose& purpose);
  /// An answer that is not the request's: nothing of it is used, and the connection
  /// goes, so that no later answer is taken from a stream that carried it.
  [[noreturn]] void Refused(const std::string& differed, const Purpose& purpose);
  [[noreturn]] void Broken(const std::string& fault, const Purpose& purpose);
  /// Sends `ask` as transaction `id`.
  void SendRequest(const Ask& ask, uint16_t id, Clock::time_point deadline, const Purpose& purpose);
  /// Receives the next answer into `answer` (its header's length checked); returns that
  /// length.
  int ReceiveAnswer(uint8_t* answer, Clock::time_point deadline, const Purpose& purpose);
  /// Checks an answer, its transaction aside, against `ask`; a read's registers go to
  /// `out`. Returns the code of an exception the PLC answered, else 0.
  int CheckAnswer(const Ask& ask, const uint8_t* answer, int answer_length, uint16_t* out,
                  const Purpose& purpose);
  /// Waits until the socket is ready for `events` or the deadline passes.
  bool Wait(short events, Clock::time_point deadline) const;
  void Send(const uint8_t* adu, size_t size, Clock::time_point deadline, const Purpose& purpose);
  /// Exactly `count` bytes of the answer into `out`.
  void Receive(uint8_t* out, size_t count, Clock::time_point deadline, const Purpose& purpose);

  const ModbusConfig& config_;
  ModbusLink::Stats& stats_;
  const int index_;
  modbus_t* ctx_ = nullptr;  // set while connected; it made the connection, the requests are ours
  int fd_ = -1;
  uint16_t transaction_ = 0;         // of the last request on this connection
  Clock::time_point quiet_since_{};  // the last answer, or the connection
  Clock::time_point retry_at_{};
  std::string unreachable_;  // why the PLC is not reachable, during the hold-off
};

/// Registers per request for `type`: the limit, less one when an element of two
/// registers would be cut.
int Chunk(int limit, RegisterType type);

/// Reads `count` registers from `first` of `unit`'s `table` into `out`, in requests of
/// at most 125 registers that never cut an element of `type`.
void ReadRegisters(Wire& wire, int unit, Table table, int first, int count, RegisterType type,
                   uint16_t* out, const Purpose& purpose);

/// Writes `registers` into `row`'s registers: FC06 for one, FC16 for more, split at 123
/// registers without cutting an element.
void WriteRegisters(Wire& wire, const TagRow& row, const std::vector<uint16_t>& registers,
                    const std::string& name);

}  // namespace vk::modbus
