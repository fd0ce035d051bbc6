#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/modbus/tag_map.h"
#include "platform/server.h"
#include "platform/value.h"

namespace vk::modbus {

/// An order counter and the array it announces, both PLC variables of the map (a
/// station's `_bsi_datavsauf` and `_bsi_datavs`).
struct CountedArray {
  std::string counter, array;
};

/// What the Modbus backend needs; the host fills it from its settings.
struct ModbusConfig {
  std::string host = "127.0.0.1";  // the PLC's address (an address is best, see ResolveHost)
  int port = 502;
  int response_timeout_ms = 500;  // for the whole answer of one request
  int connect_timeout_ms = 1000;
  /// How old a scalar read from the process image may be; 0 reads every scalar afresh.
  int image_max_age_ms = 200;
  std::vector<TagRow> tags;
  /// The counters whose arrays are read right after them (see ModbusLink).
  std::vector<CountedArray> counted;
  /// Connections to the PLC, each with its own requests and hold-off; a variable
  /// goes on the connection connection_of gives it (0 to connections - 1), else on
  /// the first.
  int connections = 1;
  std::unordered_map<std::string, int> connection_of;
  /// The host's heartbeat: a 16-bit holding register of the map that Beat() counts
  /// up; empty: none.
  std::string heartbeat;
  /// How many block reads of the process image may be in flight together on one
  /// connection (1 to kMaxInFlight), for a PLC that answers several requests at once:
  /// the blocks of a connection that the image does not answer go out together, their
  /// answers matched by transaction. 1: one request at a time.
  int max_in_flight = 1;
};

/// After a failed connection attempt, or a call that got no answer, every call on
/// that connection fails at once for this long; then the next call tries to connect
/// again.
inline constexpr int kHoldOffMs = 1000;

/// A connection quiet for this long is looked at before its next request (did the
/// PLC close it?); one that answered moments ago is taken as open.
inline constexpr int kQuietCheckMs = 10;

/// The most connections to one PLC ([Modbus] Connections).
inline constexpr int kMaxConnections = 16;

/// The most requests in flight together on one connection ([Modbus] MaxInFlight).
inline constexpr int kMaxInFlight = 32;

/// Protocol limits per request (registers).
inline constexpr int kMaxReadRegisters = 125;
inline constexpr int kMaxWriteRegisters = 123;

/// The checks of a config that a map alone cannot make (the units libmodbus can
/// address: 0 to 247 and 255; 1 to kMaxConnections connections; 1 to kMaxInFlight
/// requests in flight), one message a fault; empty when it is usable.
std::vector<std::string> CheckConfig(const ModbusConfig& config);

/// `host` as a numeric address, looked up once (at start, where waiting is allowed),
/// so that no later connection attempt waits for a name service. False with a
/// message when it cannot be looked up.
bool ResolveHost(const std::string& host, std::string& address, std::string& error);

/// The Modbus TCP connections of a process to its PLC (config.connections, each
/// variable on its own one), with the tag map and the process image; every
/// PlcVariables object of the process shares them. The calls are made one at a time,
/// from the caller's thread, on the variable's connection; so more connections do
/// not carry more requests per second for one caller, they keep a connection's
/// failure and hold-off to its own variables.
///
/// Calls block the calling thread for at most their time-outs: a connection attempt
/// ConnectTimeoutMs, a request ResponseTimeoutMs (for its whole answer), a variable
/// split into several requests one time-out per request. There is no retry inside a
/// call: a call that fails raises a RuntimeError (source "Modbus", see errors.h) and
/// the caller's own rhythm is the retry. After a failed connection attempt or a
/// request without answer the connection is closed and every call on it fails at once
/// with "PLC not reachable: ..." for kHoldOffMs; a connection that broke (the PLC
/// restarted) is noticed before the next request, once it has been quiet for
/// kQuietCheckMs, and made again at once.
///
/// Every answer is checked against its request before anything of it is used: its
/// transaction, protocol and unit, its function, a read's byte count, a write's echo
/// of address and value or quantity. An answer that differs raises 1107 naming what
/// differed, and the connection is made again (libmodbus makes the connection; the
/// requests and their checks are this class's, since libmodbus checks neither the
/// unit nor a write's echo).
///
/// Process image: the scalars of the map that lie in consecutive registers of one
/// unit and table form blocks (at most 125 registers each). Reading a scalar reads
/// its whole block in one request and answers the block's other scalars from it
/// while that read is younger than image_max_age_ms, timed from when its request was
/// sent; so a scalar read is never older than that. With max_in_flight N above 1 that
/// read takes up to N - 1 more blocks of its connection along that the image does not
/// answer either, all N requests in flight together and their answers matched by
/// transaction, so an image of up to N blocks costs one round trip; every other call
/// (arrays, writes) still makes one request at a time and waits for its own answer. Arrays are
/// always read at once, so an array is never older than the counter read before it. Writes are made
/// at once and written into the image; a write that fails drops its block's image.
///
/// Counted arrays (config.counted): a counter that changed is answered together with
/// its array, read until the array carries the counter (element 0, or elements 0 and
/// 1 for a 32-bit counter, as the control compares them; at most three times), and
/// the read of that array right after the counter gets it; with an unchanged counter
/// that read gets the array as it is, unless it no longer carries the counter (the
/// PLC moved on), when it gets the array read with it. So an array is delivered with
/// its own counter, also when the PLC writes a record between the two reads or the
/// image is old. An array that never carried its counter is read once with a fresh
/// counter, as read. A counter whose array cannot be read raises that read's error.
///
/// One thread: every call on the thread that made it (the hosts' UI thread), no locks.
class ModbusLink {
 public:
  explicit ModbusLink(ModbusConfig config);
  ~ModbusLink();
  ModbusLink(const ModbusLink&) = delete;
  ModbusLink& operator=(const ModbusLink&) = delete;

  /// The variable's value: a number of its type's kind for a count of 1, else an
  /// array from index 0 (see registers.h for the kinds).
  Value Read(const std::string& name);
  /// Writes `value` (see EncodeValue for what a row takes): FC06 for one register,
  /// FC16 for more, split at 123 registers without cutting a 32-bit element.
  void Write(const std::string& name, const Value& value);

  /// The variable's number in the map, looked up once, for the calls by number, which
  /// need no lookup; -1 when the map lacks the name. Read and Write by a number (-1
  /// included) act as by `name`, the variable's name, errors included.
  int Resolve(const std::string& name) const;
  Value Read(int variable, const std::string& name);
  void Write(int variable, const std::string& name, const Value& value);

  /// Counts the heartbeat up by one (wrapping from 65535 to 0) and writes it at once,
  /// one FC06 request on its connection; false when there is no heartbeat or the
  /// write failed (not reported: the stations' own calls tell of a PLC that fails).
  /// Made by a timer of the host's event loop, never from a station's tick.
  bool Beat();

  /// Called after every write with its value and, when it failed, the reason (empty
  /// when it was made); for the hosts' trace.
  std::function<void(const std::string& name, const Value& value, const std::string& failure)>
      on_write;

  struct Stats {
    int64_t requests = 0;         // requests sent
    int64_t image_reads = 0;      // reads answered from the image
    int64_t attempts = 0;         // connection attempts
    int64_t connects = 0;         // connections made
    int64_t counted_rereads = 0;  // counters read again since their array did not carry them
    int64_t beats = 0;            // heartbeats written
  };
  Stats stats() const;
  const ModbusConfig& config() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Makes PlcVariables objects on `link`, for Env().plc_factory.
std::function<std::unique_ptr<PlcVariables>()> PlcFactory(std::shared_ptr<ModbusLink> link);

}  // namespace vk::modbus
