/*
 * Turns a host program's command line into a HostOptions. HostTable builds one table of options
 * for the headless host or the panel, each with an action that checks its value and stores it;
 * ParseOptions runs those actions, and OptionsUsage prints the same table, so parsing and help
 * stay in step. The actions write through references into the options and into a list of where
 * each station came from, so both must outlive the table. ParseCommandLine then applies the rules
 * that involve several options and hands the result over only when all of them hold.
 * SettingsFromEnvironment works on a finished HostOptions, after that step.
 */
#include "program/host_options.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include "platform/text.h"
#include "program/command_line.h"

namespace vk::program {

using stations::kMaxArrayLength;
using stations::kMinDataLength;
using stations::kMinHandLength;
using stations::ParseStation;
using stations::ReadableFile;
using stations::StationOption;

namespace {

namespace fs = std::filesystem;

// Reads a positive, finite number by strtod, so "1.5" and "2e3" are both taken. `out` changes only
// on success.
bool ParseSeconds(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "10s" leaves `end` short of the text's
  // end and is refused. errno, cleared before the call because strtod never resets it, reports a
  // number out of range, such as "1e999".
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  // "inf" and "nan" are valid input to strtod and set no errno, so they have to be refused here.
  if (!std::isfinite(v) || v <= 0) return false;
  out = v;
  return true;
}

/// A PNG file to be written at the end of the run: checked now, so that a run is
/// not wasted on a picture that cannot be saved where asked.
bool ScreenshotPath(const std::string& text, std::string& out, std::string& error) {
  // Takes the extension in any case, so "shot.PNG" passes. A bare ".png" fails, because the
  // filesystem library sees it as a stem without an extension. Only the path is checked; no file
  // is created.
  fs::path path(text);
  std::string extension = path.extension().string();
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (path.stem().empty() || extension != ".png") {
    error = "option --screenshot takes a file name ending in .png, not " + Quoted(text);
    return false;
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec) absolute = path;
  // The folder is taken from the absolute path: a bare "shot.png" has an empty parent path, which
  // would not count as a directory.
  if (!fs::is_directory(absolute.parent_path(), ec)) {
    error = "cannot write the screenshot " + Quoted(text) + ": its folder does not exist";
    return false;
  }
  if (fs::is_directory(absolute, ec)) {
    error = "cannot write the screenshot " + Quoted(text) + ": it is a folder";
    return false;
  }
  out = absolute.string();
  return true;
}

/// A file to be written during the run (--events): checked now, so that a run does
/// not start when its record cannot be kept.
bool OutputFilePath(const std::string& option, const std::string& text, std::string& out,
                    std::string& error) {
  // Like the screenshot's check but for any file name, with the option's name passed in for the
  // messages. An existing file is accepted; the folder must exist already, as none is made.
  fs::path path(text);
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec) absolute = path;
  // A path that ends in a slash, such as "logs/", has an empty file name and is refused here,
  // before the folder checks.
  if (text.empty() || path.filename().empty()) {
    error = "option " + option + " takes a file name, not " + Quoted(text);
    return false;
  }
  if (!fs::is_directory(absolute.parent_path(), ec)) {
    error = "cannot write " + Quoted(text) + " (" + option + "): its folder does not exist";
    return false;
  }
  if (fs::is_directory(absolute, ec)) {
    error = "cannot write " + Quoted(text) + " (" + option + "): it is a folder";
    return false;
  }
  out = absolute.string();
  return true;
}

/// `value` is one of `names`, for an option that chooses a backend.
template <size_t N>
bool ParseBackend(const std::string& option, const std::string& value,
                  const char* const (&names)[N], std::string& out, std::string& error) {
  // The match is exact, including case. Names passed over are joined with "|" on the way, so when
  // the loop ends without a match the list is complete for the message, e.g. "sim|mqtt".
  std::string list;
  for (const char* name : names) {
    if (value == name) {
      out = value;
      return true;
    }
    list += (list.empty() ? "" : "|") + std::string(name);
  }
  error = "option " + option + " takes " + list + ", not " + Quoted(value);
  return false;
}

/// An absolute form of `path` for a file checked now and opened later, when the
/// working folder may differ.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

/// The options of a host (the headless one's or the panel's), their actions filling
/// `o` and `origins` (where each station was given, for messages).
OptionTable HostTable(HostKind kind, HostOptions& o, std::vector<std::string>& origins) {
  // Shared by --data-length and --hand-length; the name picks both the lower limit and the field
  // that is set. The two actions capture this lambda by copy, because they run after HostTable has
  // returned; the copy still refers to the caller's `o`.
  auto length = [&o](const std::string& name, const std::string& value, std::string& error) {
    const bool data = name == "--data-length";
    const int low = data ? kMinDataLength : kMinHandLength;
    int count = 0;
    const char* end = value.data() + value.size();
    // from_chars takes neither leading blanks nor a "+", and reports a number too large for int
    // through `ec`. "50x" parses as 50 but leaves `ptr` before the end, so it is refused too.
    auto [ptr, ec] = std::from_chars(value.data(), end, count);
    if (value.empty() || ec != std::errc() || ptr != end || count < low ||
        count > kMaxArrayLength) {
      error = "option " + name + " takes " + std::to_string(low) + " to " +
              std::to_string(kMaxArrayLength) + " elements (a " + (data ? "Data" : "Hand") +
              " record has at least " + std::to_string(low) + "), not " + Quoted(value);
      return false;
    }
    (data ? o.data_length : o.hand_length) = count;
    return true;
  };
  OptionTable table = {
      {"--station", "DESIGNATION:NUMBER[:MACHINE]", "a station (repeatable), e.g. --station M1:1",
       true,
       [&o, &origins](const std::string& value, std::string& error) {
         StationOption s;
         if (!ParseStation(value, s, error)) return false;
         // Each station appended to `o.stations` needs exactly one entry in `origins` at the same
         // index: the check for duplicates in ParseCommandLine looks up a station's origin by its
         // position.
         o.stations.push_back(std::move(s));
         origins.push_back("--station " + Quoted(value));
         return true;
       }},
      {"--panel", "FILE", "the stations of a panel file, one per line\n(see docs/panel-file.md)",
       true,
       [&o, &origins](const std::string& value, std::string& error) {
         std::vector<int> lines;
         if (!ReadPanelFile(value, o.stations, error, &lines)) return false;
         // One origin per line number reported keeps `origins` in step with the stations the panel
         // file added, also when --station and --panel are mixed.
         for (int line : lines) origins.push_back(Quoted(value) + " line " + std::to_string(line));
         return true;
       }},
      {"--settings", "FILE",
       "the settings file in place of DI_Varkelon.ini beside\nthe library (over "
       "VARKELON_SETTINGS)",
       false,
       [&o](const std::string& value, std::string& error) {
         if (!ReadableFile(value, "settings file", error)) return false;
         o.settings_file = Absolute(value);
         return true;
       }},
      {"--run-for", "SECONDS", "end the run after this time", false,
       [&o](const std::string& value, std::string& error) {
         double seconds = 0;
         if (!ParseSeconds(value, seconds)) {
           error = "option --run-for takes a number of seconds above 0, not " + Quoted(value);
           return false;
         }
         // The limit itself is still accepted; only a longer time is refused. The cast prints the
         // limit as a whole number, without decimals.
         if (seconds > kMaxRunSeconds) {
           error = "option --run-for takes at most " +
                   std::to_string(static_cast<long long>(kMaxRunSeconds)) +
                   " seconds (ten years), not " + Quoted(value);
           return false;
         }
         o.run_for = seconds;
         return true;
       }},
      {"--events", "FILE",
       "append a line per alarm raised, cleared and\nacknowledged (stations, connections, "
       "run-time\nerrors) to a CSV file",
       false,
       [&o](const std::string& value, std::string& error) {
         return OutputFilePath("--events", value, o.events_file, error);
       }},
      {"--server", "sim|mqtt",
       "the communication server's backend, over the settings'\n[Backends] Server (default sim); "
       "mqtt: the broker of the\nsettings' [Mqtt] section (see docs/mqtt.md)",
       false,
       [&o](const std::string& value, std::string& error) {
         return ParseBackend("--server", value, kServerBackends, o.server, error);
       }},
      {"--plc", "sim|modbus|opcua",
       "the PLC's backend, over the settings' [Backends] Plc\n(default sim); modbus reads "
       "[Modbus] (see docs/modbus.md),\nopcua [OpcUa] (see docs/opcua.md)",
       false,
       [&o](const std::string& value, std::string& error) {
         return ParseBackend("--plc", value, kPlcBackends, o.plc, error);
       }},
      {"--write-tag-map", "FILE",
       "write a Modbus tag map for the stations to FILE (- for\nstandard output) and exit; an "
       "existing file is kept",
       false,
       [&o](const std::string& value, std::string& error) {
         // An empty name must be refused here, because ParseCommandLine reads an empty
         // `write_tag_map` as the option not being given. The name is otherwise kept as typed, "-"
         // included, with no check of the path at this point.
         if (value.empty()) {
           error = "option --write-tag-map takes a file name, or - for standard output";
           return false;
         }
         o.write_tag_map = value;
         return true;
       }},
      {"--write-node-map", "FILE",
       "write an OPC UA node map for the stations to FILE (-\nfor standard output) and exit; an "
       "existing file is kept",
       false,
       [&o](const std::string& value, std::string& error) {
         // Refused for the same reason as an empty tag map name: empty stands for "not given" in
         // the later checks.
         if (value.empty()) {
           error = "option --write-node-map takes a file name, or - for standard output";
           return false;
         }
         o.write_node_map = value;
         return true;
       }},
      {"--data-length", "N",
       "with --write-tag-map or --write-node-map: the elements\nof each Data array (50 to 16000, "
       "default 50; the "
       "stations' Data records\nmust have as many)",
       false,
       [length](const std::string& value, std::string& error) {
         return length("--data-length", value, error);
       }},
      {"--hand-length", "N",
       "with --write-tag-map or --write-node-map: the elements\nof each Hand array (10 to 16000, "
       "default 10; the "
       "stations' Hand records\nmust have as many)",
       false,
       [length](const std::string& value, std::string& error) {
         return length("--hand-length", value, error);
       }},
      {"--heartbeat", nullptr,
       "with --write-tag-map or --write-node-map: add the host's\nheartbeat variable ([Modbus] or "
       "[OpcUa] HeartbeatVariable,\nsee docs/modbus.md and docs/opcua.md)",
       false, SetsFlag(o.heartbeat)},
      {"--pair", nullptr,
       "with --write-tag-map: add the heartbeat and the owner register\nthat two hosts of a "
       "pair need ([Modbus] OwnerVariable, see docs/pair.md)",
       false, SetsFlag(o.pair)},
  };
  // Options added under this condition exist for the headless host only. For the panel they are
  // missing from the table, so its parser treats them as unknown and its usage does not list them.
  if (kind == HostKind::Headless) {
    table.push_back(
        {"--http", "HOST:PORT",
         "serve /metrics, /health, /stations and the status page\non this address, over the "
         "settings' [Http] Listen\n(default off; a PORT alone listens on 127.0.0.1)",
         false, [&o](const std::string& value, std::string& error) {
           // The address is parsed only to check it and is then dropped; `o.http` keeps the text
           // as typed, so whoever uses it has to parse it again.
           ListenAddress address;
           if (!ParseListenAddress(value, address, error)) {
             error = "option --http: " + error;
             return false;
           }
           o.http = value;
           return true;
         }});
    table.push_back({"--unit-addresses", "FILE",
                     "write the service unit's drop-in that lets it reach the\nsettings' "
                     "broker, PLC and HTTP clients to FILE (-\nfor standard output) and exit",
                     false, [&o](const std::string& value, std::string& error) {
                       if (value.empty()) {
                         error =
                             "option --unit-addresses takes a file name, or - for standard "
                             "output";
                         return false;
                       }
                       o.unit_addresses = value;
                       return true;
                     }});
    table.push_back({"--no-comm-lines", nullptr,
                     "leave the stations' communication lines (a new one\nwith every record and "
                     "every second of a wait) out of\nstandard output; /stations and each "
                     "station's log show them",
                     false, SetsFlag(o.no_comm_lines)});
  }
  table.push_back(
      {"--trace", nullptr, "print every PLC write and server write", false, SetsFlag(o.trace)});
  if (kind == HostKind::Panel) {
    table.push_back({"--screenshot", "FILE.png",
                     "at the end of --run-for, save the panel\nwindow as a PNG picture", false,
                     [&o](const std::string& value, std::string& error) {
                       return ScreenshotPath(value, o.screenshot, error);
                     }});
  }
  // Asking for the usage twice asks for nothing else.
  table.push_back({"--help", nullptr, "print this text", true, SetsFlag(o.help)});
  table.push_back(
      {"--version", nullptr, "print the program's version", false, SetsFlag(o.version)});
  return table;
}

}  // namespace

bool ParseListenAddress(const std::string& text, ListenAddress& out, std::string& error) {
  const std::string form = " (expected HOST:PORT, e.g. 127.0.0.1:9464, or a PORT alone)";
  std::string host = "127.0.0.1";
  std::string port = text;
  size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The size test comes first because front() and back() must not be called on an empty host.
    // The brackets are then removed, since inet_pton takes the bare address.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
      in6_addr v6{};
      if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
        error = "malformed address " + Quoted(text) + ": not an IPv6 address" + form;
        return false;
      }
    } else if (host == "localhost") {
      // The one host name accepted; it is replaced by the IPv4 loopback address, so no name is
      // looked up here.
      host = "127.0.0.1";
    } else {
      in_addr v4{};
      if (inet_pton(AF_INET, host.c_str(), &v4) != 1) {
        error = "malformed address " + Quoted(text) + ": the host is not an IPv4 address, " +
                "[IPv6 address] or localhost" + form;
        return false;
      }
    }
  }
  // Parsed as an int, wider than a port, so that 70000 is read whole and refused by the range test
  // instead of being cut to 16 bits. After that test the cast to uint16_t loses nothing. Port 0 is
  // accepted.
  int number = -1;
  const char* end = port.data() + port.size();
  auto [ptr, ec] = std::from_chars(port.data(), end, number);
  if (port.empty() || ec != std::errc() || ptr != end || number < 0 || number > 65535) {
    error =
        "malformed address " + Quoted(text) + ": the port must be a number from 0 to 65535" + form;
    return false;
  }
  out = {host, static_cast<uint16_t>(number)};
  return true;
}

// An unset or empty variable is no error and leaves `out` alone. Otherwise this replaces
// `settings_file` whatever it held, so a caller that wants --settings to win must call it only
// when that field is empty, and after ParseCommandLine, which replaces the whole of its `out`.
bool SettingsFromEnvironment(const char* value, HostOptions& out, std::string& error) {
  if (value == nullptr || *value == '\0') return true;
  if (!ReadableFile(value, "settings file (VARKELON_SETTINGS)", error)) return false;
  out.settings_file = Absolute(value);
  return true;
}

bool ParseCommandLine(const std::vector<std::string>& args, HostOptions& out, std::string& error,
                      HostKind kind) {
  // Everything is collected in a local object, so a failure at any step leaves the caller's `out`
  // as it was.
  HostOptions o;
  std::vector<std::string> origins;  // where each station was given, for messages
  std::set<std::string> given;
  if (!ParseOptions(args, HostTable(kind, o, origins), error, &given)) return false;
  // The options that shape a written tag map, in the order of their names.
  std::set<std::string> layout_given;
  // Whether these were given is taken from `given`, not from the values, because a length equal to
  // its default would look the same as one not given.
  for (const char* name : {"--data-length", "--hand-length", "--heartbeat", "--pair"}) {
    if (given.count(name) != 0) layout_given.insert(name);
  }
  // The set is sorted, so the message names the alphabetically first option: "--pair --hand-length
  // 20" without a map complains about --hand-length.
  if (!layout_given.empty() && o.write_tag_map.empty() && o.write_node_map.empty()) {
    error = "option " + *layout_given.begin() +
            " needs --write-tag-map or --write-node-map (it shapes the map written)";
    return false;
  }
  if (!o.write_tag_map.empty() && !o.write_node_map.empty()) {
    error = "options --write-tag-map and --write-node-map go one at a time";
    return false;
  }
  // Tested after all options are parsed, so --screenshot may stand before or after --run-for.
  if (!o.screenshot.empty() && !o.run_for) {
    error = "option --screenshot needs --run-for SECONDS, the time to run before the picture";
    return false;
  }
  // Maps designation and number to the index of the first station that has them. The machine is
  // not part of the key, so the same station given with two different machines still counts as
  // given twice.
  std::map<std::pair<std::string, int16_t>, size_t> seen;
  for (size_t i = 0; i < o.stations.size(); ++i) {
    const StationOption& s = o.stations[i];
    // insert keeps an existing entry and returns it. For M1:1, M1:2, M1:1 the third insert fails
    // with `first->second` at 0, so the message names origins 0 and 2.
    auto [first, added] = seen.insert({{s.designation, s.number}, i});
    if (!added) {
      error = "station " + s.designation + ":" + std::to_string(s.number) + " is given twice: by " +
              origins[first->second] + " and by " + origins[i];
      return false;
    }
  }
  out = std::move(o);
  return true;
}

std::string UsageText(const std::string& program, HostKind kind) {
  // Help lines start in this column; a longer option puts its help below it.
  constexpr size_t kHelpColumn = 21;
  std::string text = "Usage: " + program +
                     " [options]\n"
                     "Runs one Stamp control per station, by default on the simulated server "
                     "and PLC.\n\n";
  // The table's actions need objects to refer to, but none of them runs here; only the names and
  // help texts are read.
  HostOptions unused;
  std::vector<std::string> origins;
  // "  --trace" takes 9 characters, so its help starts on the same line; "  --write-tag-map FILE"
  // takes 22, past the help column, so its help goes below.
  text += OptionsUsage(HostTable(kind, unused, origins), kHelpColumn);
  text +=
      "\n"
      "Without stations it runs a demonstration with M1:1 and M1:2.\n"
      "SIGINT, SIGTERM and SIGHUP end the run like --run-for.\n"
      "\n"
      "Environment:\n"
      "  VARKELON_SETTINGS  the settings file when --settings names none\n";
  return text;
}

}  // namespace vk::program
