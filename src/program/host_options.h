#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stations/stations.h"

namespace vk::program {

/// The longest --run-for: ten years of 365 days, in seconds.
inline constexpr double kMaxRunSeconds = 315'360'000;

/// Which program reads the command line: the panel takes --screenshot as well.
enum class HostKind { Headless, Panel };

/// What the command line of a host asks for. Every check is made while parsing,
/// so a host that got options starts nothing it would have to undo.
struct HostOptions {
  std::vector<stations::StationOption> stations;  // --station and --panel, in the order given
  std::string settings_file;      // --settings, as an absolute path; empty: the default
  std::optional<double> run_for;  // --run-for, in seconds
  std::string screenshot;         // --screenshot (panel), as an absolute path; empty: none
  std::string events_file;        // --events, as an absolute path; empty: none
  std::string server;             // --server: "sim" or "mqtt"; empty: [Backends] Server
  std::string plc;                // --plc: "sim", "modbus" or "opcua"; empty: [Backends] Plc
  std::string write_tag_map;      // --write-tag-map: a file, or "-"; empty: none
  std::string write_node_map;     // --write-node-map: a file, or "-"; empty: none
  int data_length = stations::kMinDataLength;  // --data-length: the map's Data arrays
  int hand_length = stations::kMinHandLength;  // --hand-length: the map's Hand arrays
  bool heartbeat = false;                      // --heartbeat: the map holds the host's heartbeat
  bool pair = false;     // --pair: the map holds the heartbeat and a pair's owner register
  std::string http;      // --http HOST:PORT (host), checked; empty: [Http] Listen
  bool trace = false;    // --trace
  bool help = false;     // --help
  bool version = false;  // --version
  // --unit-addresses FILE (host): the service unit's drop-in to write, or "-"; empty: none
  std::string unit_addresses;
  // --no-comm-lines (host): the stations' communication lines stay out of standard output
  bool no_comm_lines = false;
};

/// Where the HTTP service listens: an IPv4 or IPv6 address in its numeric form and a
/// port; port 0 takes any free one.
struct ListenAddress {
  std::string host;
  uint16_t port = 0;

  bool operator==(const ListenAddress&) const = default;
};

/// Parses "HOST:PORT" (HOST an IPv4 address, "[IPv6 address]" or "localhost", which
/// stands for 127.0.0.1) or a PORT alone, which listens on 127.0.0.1. False with a
/// message in `error`.
bool ParseListenAddress(const std::string& text, ListenAddress& out, std::string& error);

/// The settings file that the environment's VARKELON_SETTINGS names (`value`; null or
/// empty: none), for a command line that named none with --settings: its absolute
/// path goes to out.settings_file. False with a message when it cannot be read.
bool SettingsFromEnvironment(const char* value, HostOptions& out, std::string& error);

/// The backends a host can run on, for --server and --plc and the settings'
/// [Backends] Server and Plc.
inline constexpr const char* kServerBackends[] = {"sim", "mqtt"};
inline constexpr const char* kPlcBackends[] = {"sim", "modbus", "opcua"};

/// Parses the arguments after the program name: --station (repeatable), --panel
/// FILE (repeatable), --settings FILE, --run-for SECONDS (above 0, at most
/// kMaxRunSeconds), --events FILE (in a folder that exists), --server sim|mqtt,
/// --plc sim|modbus|opcua, --write-tag-map FILE or --write-node-map FILE (with
/// --data-length N, 50 to 16000, --hand-length N, 10 to 16000, and --heartbeat, which
/// need one of them), --trace, --help,
/// --version; for the
/// headless host also --http HOST:PORT, --unit-addresses FILE and --no-comm-lines; for the panel
/// --screenshot FILE.png, which
/// needs --run-for and a folder that exists. Options with a value take it as the next
/// argument or after '='. A station given twice (the message names both places), any
/// other option but --station, --panel and --help given twice, an unknown option, a
/// stray argument or a file that cannot be read is an error.
bool ParseCommandLine(const std::vector<std::string>& args, HostOptions& out, std::string& error,
                      HostKind kind = HostKind::Headless);

/// The usage text of `program`: every option it takes, the environment it reads.
std::string UsageText(const std::string& program, HostKind kind = HostKind::Headless);

}  // namespace vk::program
