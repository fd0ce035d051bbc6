/*
 * Carries out Modbus TCP requests: libmodbus makes the connection, while frames are built, sent,
 * received and checked here on its socket. Exchange runs one request and ReadTogether several at
 * once, both by way of Connect, SendRequest, ReceiveAnswer and CheckAnswer. They share the
 * context, the socket, the transaction counter and the time of the last answer. A transport or
 * framing failure drops the connection before it throws, so that leftover bytes are not taken for
 * the next answer; an exception answered by the PLC leaves it open. ReadRegisters and
 * WriteRegisters cut long ranges into requests of allowed size.
 */
#include "platform/modbus/wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/modbus/errors.h"

namespace vk::modbus {

namespace {

int64_t Milliseconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

/// The exception a PLC answered, by its code.
const char* ExceptionName(int code) {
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

constexpr size_t kHeaderBytes = 7;     // transaction, protocol, length, unit
constexpr int kMaxAnswerLength = 254;  // the header's length field: the unit and a PDU of 253
// The longest request: a write of 123 registers (header, function, address, quantity,
// byte count, values).
constexpr size_t kMaxRequestBytes = kHeaderBytes + 6 + 2 * kMaxWriteRegisters;

// High byte first, as Modbus sends it: 0x01 0x2C is 300.
int Word(const uint8_t* p) { return (p[0] << 8) | p[1]; }

/// A request's frame, built in place.
struct Frame {
  // Sized for the largest write, 7 + 6 + 246 = 259 bytes. Put relies on the caller to stay within
  // kMaxWriteRegisters, as WriteRegisters does by its chunks.
  uint8_t bytes[kMaxRequestBytes] = {};
  size_t size = 0;
  void Put(int value) { bytes[size++] = static_cast<uint8_t>(value & 0xFF); }
  void PutWord(int value) {
    Put(value >> 8);
    Put(value);
  }
};

/// "12 in place of 10", for what differed between a request and its answer.
std::string InPlaceOf(const std::string& what, int got, int asked) {
  return what + " " + std::to_string(got) + " in place of " + std::to_string(asked);
}

bool IsRead(uint8_t function) {
  return function == MODBUS_FC_READ_HOLDING_REGISTERS || function == MODBUS_FC_READ_INPUT_REGISTERS;
}

void SetTimeout(modbus_t* c, int ms) {
  // libmodbus takes seconds and microseconds apart: 1500 ms becomes 1 and 500000.
  modbus_set_response_timeout(c, static_cast<uint32_t>(ms / 1000),
                              static_cast<uint32_t>(ms % 1000) * 1000);
}

}  // namespace

std::string Registers(int unit, Table table, int first, int count) {
  return "unit " + std::to_string(unit) + ", " + TableName(table) + " registers " +
         std::to_string(first) + "-" + std::to_string(first + count - 1);
}

std::string Purpose::Text() const {
  const std::string registers = Registers(unit, table, first, count);
  // The name may be null, as the text for a process image read does without it.
  const std::string variable = name != nullptr ? *name : std::string();
  switch (kind) {
    case Kind::Read:
      return "the read of " + variable + " (" + registers + ")";
    case Kind::ReadInBlock:
      return "the read of " + variable + " (in one request with " + registers + ")";
    case Kind::ReadForImage:
      return "the read of " + registers + " for the process image";
    case Kind::Write:
      break;
  }
  std::string text = "the write of " + variable + " (" + registers + ")";
  // A long write goes out in several requests, so a failure can leave the variable partly written.
  // With first 100 and 123 written before, the text names registers 100-222.
  if (written_before > 0) {
    text += " (registers " + std::to_string(first) + "-" +
            std::to_string(first + written_before - 1) + " were written before)";
  }
  return text;
}

std::string Wire::Endpoint() const {
  std::string endpoint = config_.host + ":" + std::to_string(config_.port);
  if (config_.connections > 1) {
    endpoint += " (connection " + std::to_string(index_ + 1) + " of " +
                std::to_string(config_.connections) + ")";
  }
  return endpoint;
}

void Wire::Close() {
  // May be called with no connection. modbus_free does not close the socket, so modbus_close comes
  // first; fd_ is only a copy of the context's socket and is cleared with it.
  if (ctx_ == nullptr) return;
  modbus_close(ctx_);
  modbus_free(ctx_);
  ctx_ = nullptr;
  fd_ = -1;
}

void Wire::HoldOff(const std::string& why) {
  // After a failed attempt in Connect there is no context yet, and only the reason and the retry
  // time are set.
  if (ctx_ != nullptr && fd_ >= 0) {
    // Given up on, the connection is reset, not closed: what the kernel still holds of it
    // (a request the PLC did not take, behind a pulled cable) is dropped, never delivered
    // minutes later when the cable is back and another host may own the PLC. libmodbus's
    // own close shuts the socket down first, which sends it on its way: so it is closed
    // here.
    const linger abort{1, 0};
    // Must come before the close: lingering on with a time of zero makes close send a reset and
    // discard unsent data.
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd_);
    // Tells libmodbus that the socket is gone. Otherwise Close would close the same number again,
    // which may by then belong to another descriptor.
    modbus_set_socket(ctx_, -1);
  }
  Close();
  unreachable_ = why;
  retry_at_ = Clock::now() + std::chrono::milliseconds(kHoldOffMs);
}

bool Wire::StillOpen() const {
  char c = 0;
  // Peeks without waiting, between requests, when nothing is due. "Would block" means open and
  // idle; 0 means the PLC closed. A waiting byte counts as not open too, since it would be read as
  // the start of the next answer.
  ssize_t n = recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  return false;
}

void Wire::Connect(const Purpose& purpose) {
  // A connection with a recent answer is used without this look; if it is gone, Send or Receive
  // finds out. Close, unlike HoldOff, sets no waiting time.
  if (ctx_ != nullptr && Clock::now() - quiet_since_ >= std::chrono::milliseconds(kQuietCheckMs) &&
      !StillOpen()) {
    Close();  // noticed now: connect again at once
  }
  if (ctx_ != nullptr) return;
  Clock::time_point now = Clock::now();
  // Fails at once during the hold-off, so that callers do not each sit through a connect time-out
  // while the PLC is away.
  if (now < retry_at_) {
    throw RuntimeError(modbuserr::kNotReachable,
                       "PLC not reachable: " + Endpoint() + ": " + unreachable_ + " (" +
                           purpose.Text() + " not made; next attempt in " +
                           std::to_string(Milliseconds(retry_at_ - now)) + " ms)",
                       kSource);
  }
  ++stats_.attempts;
  modbus_t* c = modbus_new_tcp_pi(config_.host.c_str(), std::to_string(config_.port).c_str());
  if (c == nullptr) {
    std::string why = std::strerror(errno);
    HoldOff(why);
    throw RuntimeError(
        modbuserr::kNotReachable,
        "PLC not reachable: " + Endpoint() + ": " + why + " (" + purpose.Text() + ")", kSource);
  }
  // Reconnecting is decided here, by retry_at_. If libmodbus reconnected by itself, fd_ would no
  // longer match its socket.
  modbus_set_error_recovery(c, MODBUS_ERROR_RECOVERY_NONE);
  // libmodbus waits for a connection as long as for an answer.
  SetTimeout(c, config_.connect_timeout_ms);
  if (modbus_connect(c) == -1) {
    // Saved first, as the calls below may change errno.
    int e = errno;
    // Elapsed time counts as well as errno, so a slow failure reads as a time-out whatever code it
    // left.
    bool too_slow = Clock::now() - now >= std::chrono::milliseconds(config_.connect_timeout_ms);
    modbus_free(c);
    std::string why =
        too_slow || e == EINPROGRESS
            ? "no connection within " + std::to_string(config_.connect_timeout_ms) + " ms"
            : std::string(modbus_strerror(e));
    HoldOff(why);
    throw RuntimeError(
        modbuserr::kNotReachable,
        "PLC not reachable: " + Endpoint() + ": " + why + " (" + purpose.Text() + ")", kSource);
  }
  // Stored only once connected, so a context that is not null stands for a connection that was
  // made.
  ctx_ = c;
  fd_ = modbus_get_socket(c);
  // Numbering starts again with the connection; its first request carries 1. Answers to older
  // requests cannot arrive on the new socket.
  transaction_ = 0;
  quiet_since_ = Clock::now();
  ++stats_.connects;
  if (on_connect) on_connect();
}

// Like Lost, Refused and Broken, this does not return: callers go on after the call as if it had
// succeeded. Unlike them it holds off, so the next request within kHoldOffMs fails without trying.
void Wire::TimedOut(const Purpose& purpose) {
  std::string why = "no answer within " + std::to_string(config_.response_timeout_ms) + " ms";
  HoldOff(why);
  throw RuntimeError(modbuserr::kTimeOut, "PLC time-out: " + why + " to " + purpose.Text(),
                     kSource);
}

// Closes without a hold-off, so the next request may connect at once unless an earlier one still
// runs.
void Wire::Lost(const std::string& why, const Purpose& purpose) {
  Close();
  throw RuntimeError(modbuserr::kConnectionLost,
                     "PLC connection lost (" + why + ") during " + purpose.Text(), kSource);
}

// For an answer that can be read but does not match what was asked. What follows in the stream
// cannot be matched with confidence either, so the connection goes.
void Wire::Refused(const std::string& differed, const Purpose& purpose) {
  Close();
  throw RuntimeError(
      modbuserr::kBadAnswer,
      "PLC answer does not belong to the request (" + differed + ") to " + purpose.Text(), kSource);
}

// For an answer whose lengths do not add up: where the next frame starts is then unknown, and only
// a new connection restores the framing.
void Wire::Broken(const std::string& fault, const Purpose& purpose) {
  Close();
  throw RuntimeError(modbuserr::kBadAnswer,
                     "PLC answer broke the protocol (" + fault + ") to " + purpose.Text(), kSource);
}

// False only when the deadline has passed. A signal or an early wake-up goes round again with the
// time that is left.
bool Wire::Wait(short events, Clock::time_point deadline) const {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Round up, so that a wait of less than a millisecond does not spin.
    int ms = std::max<int>(0, static_cast<int>(left.count()) + 1);
    if (deadline <= Clock::now()) return false;
    pollfd p{fd_, events, 0};
    int r = poll(&p, 1, ms);
    // Also true for an error or hang-up on the socket, which the following send or recv then
    // reports.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the next call tells what is wrong
  }
}

void Wire::Send(const uint8_t* adu, size_t size, Clock::time_point deadline,
                const Purpose& purpose) {
  size_t sent = 0;
  while (sent < size) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process. MSG_DONTWAIT leaves the waiting to Wait, which keeps the deadline.
    ssize_t n = send(fd_, adu + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!Wait(POLLOUT, deadline)) TimedOut(purpose);
    } else {
      Lost(std::strerror(errno), purpose);
    }
  }
}

// TCP may deliver an answer in pieces, so this loops until exactly `count` bytes are in. The
// deadline covers them together and does not start again with a piece.
void Wire::Receive(uint8_t* out, size_t count, Clock::time_point deadline, const Purpose& purpose) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = recv(fd_, out + got, count - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      // `count - got` is above zero here, so a result of 0 can only mean an orderly close.
      Lost("the PLC closed the connection", purpose);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (!Wait(POLLIN, deadline)) TimedOut(purpose);
    } else {
      Lost(std::strerror(errno), purpose);
    }
  }
}

void Wire::SendRequest(const Ask& ask, uint16_t id, Clock::time_point deadline,
                       const Purpose& purpose) {
  Frame adu;
  adu.PutWord(id);
  adu.PutWord(0);
  adu.PutWord(0);  // the length, below
  adu.Put(ask.unit);
  adu.Put(ask.function);
  adu.PutWord(ask.address);
  // The word after the address is the value itself in a single write, the quantity in the other
  // requests.
  if (ask.function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
    adu.PutWord(ask.values[0]);
  } else {
    adu.PutWord(ask.count);
  }
  if (ask.function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
    adu.Put(ask.count * 2);
    for (int i = 0; i < ask.count; ++i) adu.PutWord(ask.values[i]);
  }
  // Counts what follows the length field, so the 6 bytes up to its end come off. A read has 12
  // bytes and says 6; a write of two registers has 17 and says 11.
  const int length = static_cast<int>(adu.size - 6);
  adu.bytes[4] = static_cast<uint8_t>(length >> 8);
  adu.bytes[5] = static_cast<uint8_t>(length & 0xFF);
  // Counted before sending, so a request that fails on the way is included.
  ++stats_.requests;
  Send(adu.bytes, adu.size, deadline, purpose);
}

int Wire::ReceiveAnswer(uint8_t* answer, Clock::time_point deadline, const Purpose& purpose) {
  Receive(answer, kHeaderBytes, deadline, purpose);
  const int answer_length = Word(answer + 4);
  // Below 2 there is no function code; above the maximum the rest would overrun the caller's
  // buffer. So this has to stand before the second Receive.
  if (answer_length < 2 || answer_length > kMaxAnswerLength) {
    Broken("a length of " + std::to_string(answer_length) + " in its header", purpose);
  }
  // The length includes the unit, already read as the header's last byte. A read of 10 registers
  // says 23, which leaves 22 bytes.
  Receive(answer + kHeaderBytes, static_cast<size_t>(answer_length - 1), deadline, purpose);
  quiet_since_ = Clock::now();
  return answer_length;
}

// The transaction is left to the callers, which know what is in flight. `out` is written only
// after a read has passed its checks and is not touched for a write, where Exchange may get a null
// one.
int Wire::CheckAnswer(const Ask& ask, const uint8_t* answer, int answer_length, uint16_t* out,
                      const Purpose& purpose) {
  const uint8_t* pdu = answer + kHeaderBytes;
  const int pdu_length = answer_length - 1;
  if (Word(answer + 2) != 0) Refused(InPlaceOf("protocol", Word(answer + 2), 0), purpose);
  if (answer[6] != ask.unit) Refused(InPlaceOf("unit", answer[6], ask.unit), purpose);
  // An exception repeats the function with its high bit set: 0x03 comes back as 0x83. The code is
  // returned, not thrown, so that ReadTogether can note it and carry on.
  if (pdu[0] == (ask.function | 0x80)) {
    if (pdu_length != 2) {
      Broken("an exception of " + std::to_string(pdu_length) + " bytes in place of 2", purpose);
    }
    return pdu[1];
  }
  if (pdu[0] != ask.function) Refused(InPlaceOf("function", pdu[0], ask.function), purpose);
  if (IsRead(ask.function)) {
    // The length is tested first, because in a shorter answer pdu[1] would be a byte left from an
    // earlier one in the buffer.
    if (pdu_length < 2 || pdu[1] != ask.count * 2) {
      Refused(InPlaceOf("byte count", pdu_length < 2 ? 0 : pdu[1], ask.count * 2), purpose);
    }
    // The byte count fits but the frame does not. For 10 registers the PDU must have 2 + 20 = 22
    // bytes.
    if (pdu_length != 2 + ask.count * 2) {
      Broken("a length of " + std::to_string(answer_length) + " in its header for " +
                 std::to_string(ask.count) + " registers",
             purpose);
    }
    for (int i = 0; i < ask.count; ++i) {
      out[i] = static_cast<uint16_t>(Word(pdu + 2 + 2 * i));
    }
    return 0;
  }
  // Function, address, and value or quantity: 1 + 2 + 2 bytes.
  if (pdu_length != 5) {
    Broken("an echo of " + std::to_string(pdu_length) + " bytes in place of 5", purpose);
  }
  if (Word(pdu + 1) != ask.address) {
    Refused(InPlaceOf("address", Word(pdu + 1), ask.address) + " in the echo", purpose);
  }
  if (ask.function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
    if (Word(pdu + 3) != ask.values[0]) {
      Refused(InPlaceOf("value", Word(pdu + 3), ask.values[0]) + " in the echo", purpose);
    }
  } else if (Word(pdu + 3) != ask.count) {
    Refused(InPlaceOf("quantity", Word(pdu + 3), ask.count) + " in the echo", purpose);
  }
  return 0;
}

RuntimeError ExceptionError(int code, const Purpose& purpose) {
  return RuntimeError(modbuserr::kException,
                      "PLC exception " + std::to_string(code) + " (" + ExceptionName(code) +
                          ") to " + purpose.Text(),
                      kSource);
}

void Wire::Exchange(const Ask& ask, uint16_t* out, const Purpose& purpose) {
  Connect(purpose);
  // Wraps from 65535 to 0, which does no harm: a number has to differ only from those in flight.
  const uint16_t id = ++transaction_;
  // Starts after Connect, so the time spent connecting is not taken from the answer's. Sending and
  // receiving share it.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(config_.response_timeout_ms);
  SendRequest(ask, id, deadline, purpose);
  uint8_t answer[kHeaderBytes + kMaxAnswerLength] = {};
  const int answer_length = ReceiveAnswer(answer, deadline, purpose);
  if (Word(answer) != id) Refused(InPlaceOf("transaction", Word(answer), id), purpose);
  if (const int code = CheckAnswer(ask, answer, answer_length, out, purpose)) {
    throw ExceptionError(code, purpose);
  }
}

// Sends reads ahead of their answers and takes the answers in whatever order they come. When it
// throws, reads answered before keep their results and their `answered` mark.
void Wire::ReadTogether(std::vector<BlockRead>& reads, int most) {
  if (reads.empty()) return;
  Connect(reads.front().purpose);
  // With a window of 0 nothing would be sent, and in_flight[0] below would hold no request.
  most = std::max(1, most);
  // The reads in flight, by the order they were sent: their index in `reads`, their
  // transaction and their deadline.
  struct InFlight {
    size_t read;
    uint16_t id;
    Clock::time_point deadline;
  };
  InFlight in_flight[kMaxInFlight];
  const size_t window = std::min(static_cast<size_t>(std::min(most, kMaxInFlight)), reads.size());
  size_t sent = 0, outstanding = 0, answered = 0;
  uint8_t answer[kHeaderBytes + kMaxAnswerLength] = {};
  while (answered < reads.size()) {
    // Tops the window up after each answer: with a window of 3 and 5 reads, three go out, and the
    // fourth follows the first answer.
    while (outstanding < window && sent < reads.size()) {
      BlockRead& r = reads[sent];
      r.sent = Clock::now();
      const InFlight f{sent, ++transaction_,
                       r.sent + std::chrono::milliseconds(config_.response_timeout_ms)};
      in_flight[outstanding++] = f;
      ++sent;
      SendRequest(r.ask, f.id, f.deadline, r.purpose);
    }
    // The oldest request's deadline bounds the wait for the next answer, whichever it is.
    const BlockRead& oldest = reads[in_flight[0].read];
    // An answer to a younger request does not extend the oldest one's time. A failure here is
    // reported under the oldest read, as it is not yet known whose answer was coming.
    const int answer_length = ReceiveAnswer(answer, in_flight[0].deadline, oldest.purpose);
    const int id = Word(answer);
    size_t k = 0;
    while (k < outstanding && in_flight[k].id != id) ++k;
    if (k == outstanding) {
      const std::string asked = outstanding == 1
                                    ? std::to_string(in_flight[0].id)
                                    : "one of " + std::to_string(in_flight[0].id) + "-" +
                                          std::to_string(in_flight[outstanding - 1].id);
      Refused("transaction " + std::to_string(id) + " in place of " + asked, oldest.purpose);
    }
    BlockRead& r = reads[in_flight[k].read];
    // An exception concerns this read alone; the others go on.
    r.exception = CheckAnswer(r.ask, answer, answer_length, r.out, r.purpose);
    r.answered = true;
    ++answered;
    // Closes the gap and keeps the order of sending, so in_flight[0] stays the oldest: 5, 6, 7
    // becomes 5, 7 after the answer to 6.
    std::copy(in_flight + k + 1, in_flight + outstanding, in_flight + k);
    --outstanding;
  }
}

// Rounds down to whole elements, so a 32-bit value is not split between two requests, where its
// halves could come from different moments. 123 becomes 122 for int32 and stays 123 for int16.
int Chunk(int limit, RegisterType type) { return limit - limit % Width(type); }

// `first` has to be the start of an element for the chunks to keep elements whole. A count of 0
// sends nothing, and a failure part way leaves the earlier chunks in `out`.
void ReadRegisters(Wire& wire, int unit, Table table, int first, int count, RegisterType type,
                   uint16_t* out, const Purpose& purpose) {
  const int chunk = Chunk(kMaxReadRegisters, type);
  const uint8_t function =
      table == Table::Holding ? MODBUS_FC_READ_HOLDING_REGISTERS : MODBUS_FC_READ_INPUT_REGISTERS;
  for (int done = 0; done < count; done += chunk) {
    int n = std::min(chunk, count - done);
    wire.Exchange({unit, function, first + done, n, nullptr}, out + done, purpose);
  }
}

void WriteRegisters(Wire& wire, const TagRow& row, const std::vector<uint16_t>& registers,
                    const std::string& name) {
  const int count = static_cast<int>(registers.size());
  Purpose purpose{Purpose::Kind::Write, &name, row.unit, row.table, row.address, count};
  // One register goes out as a single write. A 32-bit scalar has two and takes the path below, in
  // one request.
  if (count == 1) {
    wire.Exchange({row.unit, MODBUS_FC_WRITE_SINGLE_REGISTER, row.address, 1, registers.data()},
                  nullptr, purpose);
    return;
  }
  const int chunk = Chunk(kMaxWriteRegisters, row.type);
  for (int done = 0; done < count; done += chunk) {
    // 300 registers of a 32-bit type go as 122, 122 and 56.
    int n = std::min(chunk, count - done);
    // Exchange throws on failure, so on reaching this line the PLC has confirmed the `done`
    // registers before it.
    purpose.written_before = done;
    wire.Exchange({row.unit, MODBUS_FC_WRITE_MULTIPLE_REGISTERS, row.address + done, n,
                   registers.data() + done},
                  nullptr, purpose);
  }
}

}  // namespace vk::modbus
