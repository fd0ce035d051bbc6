#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/modbus/tag_map.h"
#include "stations/stations.h"

namespace vk::plcsim {

/// What the command line of varkelon-plc-sim asks for.
struct Options {
  std::string listen_host = "127.0.0.1";          // --listen HOST:PORT; loopback unless told
  int listen_port = 502;                          // 0: a free port, printed at the start
                                                  // (4840 with --opcua)
  bool opcua = false;                             // --opcua: an OPC UA server, not Modbus TCP
  std::string node_map;                           // --node-map; empty: the stations' generated map
  std::string certificate, private_key;           // --certificate, --private-key (OPC UA)
  std::string user, password_file;                // --user, --password-file (OPC UA)
  int delay_ms = 0;                               // --delay-ms: every answer waits this long
  int in_flight = 1;                              // --in-flight: requests served at once
  double send_every = 4.0;                        // --send-every: the PLC program's own arrays
  std::string tag_map;                            // --tag-map; empty: the stations' generated map
  bool listen_given = false;                      // --listen was given
  int data_length = stations::kMinDataLength;     // --data-length, --hand-length, --heartbeat:
  int hand_length = stations::kMinHandLength;     // the generated map's, as --write-tag-map
  bool heartbeat = false;                         // takes them
  bool pair = false;                              // --pair: heartbeat and owner register
  std::vector<stations::StationOption> stations;  // --station, --panel; none: the demo's
  bool trace = false;                             // --trace
  bool help = false;                              // --help
};

/// Parses the arguments after the program name. False with one message.
bool ParseCommandLine(const std::vector<std::string>& args, Options& out, std::string& error);
std::string UsageText(const std::string& program);

/// A Modbus TCP server that serves a tag map's registers from the simulation's PLC
/// variables and runs the simulated PLC program on them: it acknowledges every array
/// written to a station's `..zs` into `..zsauf` and sends arrays of its own with a
/// rising `..vsauf` counter every `send_every` seconds. Each connection's requests are
/// answered in order, up to `in_flight` of them served at once, each `delay_ms` after
/// its service began: when it came, or when the answer that made room went (with one at
/// a time, the answer before it), as a PLC answers in its cycle; the connections are
/// served side by side, each with its own delay.
/// The PLC program's records have the lengths of each station's arrays in the map.
/// Registers the map does not name, within each unit's and table's span, read as
/// kept (0 at the start); outside the span the answer is "illegal data address"; a
/// unit the map lacks answers "gateway target device failed to respond".
class PlcSimulator {
 public:
  PlcSimulator(const Options& options, std::vector<modbus::TagRow> rows);
  ~PlcSimulator();
  PlcSimulator(const PlcSimulator&) = delete;
  PlcSimulator& operator=(const PlcSimulator&) = delete;

  /// Binds and listens; false with a message. `port()` is then the real port.
  bool Listen(std::string& error);
  int port() const;
  /// Serves until `stop` becomes true (checked at least every 10 ms).
  void Run(const std::atomic<bool>& stop);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vk::plcsim
