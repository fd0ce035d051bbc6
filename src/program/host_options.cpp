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

namespace vk::program {

using stations::kMaxArrayLength;
using stations::kMinDataLength;
using stations::kMinHandLength;
using stations::ParseStation;
using stations::ReadableFile;
using stations::StationOption;

namespace {

namespace fs = std::filesystem;

bool ParseSeconds(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  if (!std::isfinite(v) || v <= 0) return false;
  out = v;
  return true;
}

/// A PNG file to be written at the end of the run: checked now, so that a run is
/// not wasted on a picture that cannot be saved where asked.
bool ScreenshotPath(const std::string& text, std::string& out, std::string& error) {
  fs::path path(text);
  std::string extension = path.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (path.stem().empty() || extension != ".png") {
    error = "option --screenshot takes a file name ending in .png, not " + Quoted(text);
    return false;
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec) absolute = path;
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
  fs::path path(text);
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec) absolute = path;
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
  std::string list;
  for (const char* name : names) {
    if (value == name) {
      if (!out.empty()) {
        error = "option " + option + " is given twice";
        return false;
      }
      out = value;
      return true;
    }
    list += (list.empty() ? "" : "|") + std::string(name);
  }
  error = "option " + option + " takes " + list + ", not " + Quoted(value);
  return false;
}

/// One option of a host: its name, the value it takes (null for a flag), its help
/// lines, and which programs take it. The parser and the usage text both read this
/// table, so the usage lists every option there is.
struct OptionInfo {
  const char* name;
  const char* value;
  const char* help;
  bool headless;
  bool panel;
};

constexpr OptionInfo kOptions[] = {
    {"--station", "DESIGNATION:NUMBER[:MACHINE]", "a station (repeatable), e.g. --station M1:1",
     true, true},
    {"--panel", "FILE", "the stations of a panel file, one per line\n(see docs/panel-file.md)",
     true, true},
    {"--settings", "FILE",
     "the settings file in place of DI_Varkelon.ini beside\nthe library (over "
     "VARKELON_SETTINGS)",
     true, true},
    {"--run-for", "SECONDS", "end the run after this time", true, true},
    {"--events", "FILE",
     "append a line per alarm raised, cleared and\nacknowledged (stations, connections, "
     "run-time\nerrors) to a CSV file",
     true, true},
    {"--server", "sim|mqtt",
     "the communication server's backend, over the settings'\n[Backends] Server (default sim); "
     "mqtt: the broker of the\nsettings' [Mqtt] section (see docs/mqtt.md)",
     true, true},
    {"--plc", "sim|modbus",
     "the PLC's backend, over the settings' [Backends] Plc\n(default sim); modbus reads "
     "[Modbus] (see docs/modbus.md)",
     true, true},
    {"--write-tag-map", "FILE",
     "write a Modbus tag map for the stations to FILE (- for\nstandard output) and exit; an "
     "existing file is kept",
     true, true},
    {"--data-length", "N",
     "with --write-tag-map: the elements of each Data array\n(50 to 16000, default 50; the "
     "stations' Data records\nmust have as many)",
     true, true},
    {"--hand-length", "N",
     "with --write-tag-map: the elements of each Hand array\n(10 to 16000, default 10; the "
     "stations' Hand records\nmust have as many)",
     true, true},
    {"--heartbeat", nullptr,
     "with --write-tag-map: add the host's heartbeat register\n([Modbus] HeartbeatVariable, "
     "see docs/modbus.md)",
     true, true},
    {"--http", "HOST:PORT",
     "serve /metrics, /health, /stations and the status page\non this address, over the "
     "settings' [Http] Listen\n(default off; a PORT alone listens on 127.0.0.1)",
     true, false},
    {"--trace", nullptr, "print every PLC write and server write", true, true},
    {"--screenshot", "FILE.png", "at the end of --run-for, save the panel\nwindow as a PNG picture",
     false, true},
    {"--help", nullptr, "print this text", true, true},
    {"--version", nullptr, "print the program's version", true, true},
};

const OptionInfo* FindOption(const std::string& name, HostKind kind) {
  for (const OptionInfo& entry : kOptions) {
    if (name == entry.name && (kind == HostKind::Panel ? entry.panel : entry.headless))
      return &entry;
  }
  return nullptr;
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
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
      in6_addr v6{};
      if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
        error = "malformed address " + Quoted(text) + ": not an IPv6 address" + form;
        return false;
      }
    } else if (host == "localhost") {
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

bool NextOption(const std::vector<std::string>& args, size_t& i,
                const std::function<std::optional<bool>(const std::string&)>& takes_value,
                CommandOption& out, std::string& error) {
  std::string name = args[i];
  std::optional<std::string> value;
  if (name.rfind("--", 0) == 0) {
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
  }
  if (name == "-h") name = "--help";
  const std::optional<bool> takes = takes_value(name);
  if (!takes) {
    error = name.rfind("-", 0) == 0 ? "unknown option " + Quoted(name)
                                    : "unexpected argument " + Quoted(name);
    return false;
  }
  if (!*takes && value) {
    error = "option " + name + " takes no value";
    return false;
  }
  if (*takes && !value) {
    if (i + 1 >= args.size()) {
      error = "option " + name + " needs a value";
      return false;
    }
    value = args[++i];
  }
  out = {std::move(name), std::move(value)};
  return true;
}

bool SettingsFromEnvironment(const char* value, HostOptions& out, std::string& error) {
  if (value == nullptr || *value == '\0') return true;
  if (!ReadableFile(value, "settings file (VARKELON_SETTINGS)", error)) return false;
  std::error_code ec;
  fs::path absolute = fs::absolute(value, ec);
  out.settings_file = ec ? value : absolute.lexically_normal().string();
  return true;
}

bool ParseCommandLine(const std::vector<std::string>& args, HostOptions& out, std::string& error,
                      HostKind kind) {
  HostOptions o;
  std::vector<std::string> origins;  // where each station was given, for messages
  bool settings_given = false;
  std::set<std::string> layout_given;  // the options that shape a written tag map
  auto takes_value = [kind](const std::string& name) -> std::optional<bool> {
    const OptionInfo* entry = FindOption(name, kind);
    if (entry == nullptr) return std::nullopt;
    return entry->value != nullptr;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    CommandOption option;
    if (!NextOption(args, i, takes_value, option, error)) return false;
    const std::string& name = option.name;
    const std::optional<std::string>& value = option.value;
    if (name == "--station") {
      StationOption s;
      if (!ParseStation(*value, s, error)) return false;
      o.stations.push_back(std::move(s));
      origins.push_back("--station " + Quoted(*value));
    } else if (name == "--panel") {
      std::vector<int> lines;
      if (!ReadPanelFile(*value, o.stations, error, &lines)) return false;
      for (int line : lines) origins.push_back(Quoted(*value) + " line " + std::to_string(line));
    } else if (name == "--settings") {
      if (settings_given) {
        error = "option --settings is given twice";
        return false;
      }
      settings_given = true;
      if (!ReadableFile(*value, "settings file", error)) return false;
      std::error_code ec;
      fs::path absolute = fs::absolute(*value, ec);
      o.settings_file = ec ? *value : absolute.lexically_normal().string();
    } else if (name == "--run-for") {
      double seconds = 0;
      if (!ParseSeconds(*value, seconds)) {
        error = "option --run-for takes a number of seconds above 0, not " + Quoted(*value);
        return false;
      }
      if (seconds > kMaxRunSeconds) {
        error = "option --run-for takes at most " +
                std::to_string(static_cast<long long>(kMaxRunSeconds)) +
                " seconds (ten years), not " + Quoted(*value);
        return false;
      }
      o.run_for = seconds;
    } else if (name == "--screenshot") {
      if (!o.screenshot.empty()) {
        error = "option --screenshot is given twice";
        return false;
      }
      if (!ScreenshotPath(*value, o.screenshot, error)) return false;
    } else if (name == "--events") {
      if (!o.events_file.empty()) {
        error = "option --events is given twice";
        return false;
      }
      if (!OutputFilePath(name, *value, o.events_file, error)) return false;
    } else if (name == "--server") {
      if (!ParseBackend(name, *value, kServerBackends, o.server, error)) return false;
    } else if (name == "--plc") {
      if (!ParseBackend(name, *value, kPlcBackends, o.plc, error)) return false;
    } else if (name == "--write-tag-map") {
      if (!o.write_tag_map.empty()) {
        error = "option --write-tag-map is given twice";
        return false;
      }
      if (value->empty()) {
        error = "option --write-tag-map takes a file name, or - for standard output";
        return false;
      }
      o.write_tag_map = *value;
    } else if (name == "--data-length" || name == "--hand-length") {
      const bool data = name == "--data-length";
      const int low = data ? kMinDataLength : kMinHandLength;
      int length = 0;
      const char* end = value->data() + value->size();
      auto [ptr, ec] = std::from_chars(value->data(), end, length);
      if (value->empty() || ec != std::errc() || ptr != end || length < low ||
          length > kMaxArrayLength) {
        error = "option " + name + " takes " + std::to_string(low) + " to " +
                std::to_string(kMaxArrayLength) + " elements (a " + (data ? "Data" : "Hand") +
                " record has at least " + std::to_string(low) + "), not " + Quoted(*value);
        return false;
      }
      if (!layout_given.insert(name).second) {
        error = "option " + name + " is given twice";
        return false;
      }
      (data ? o.data_length : o.hand_length) = length;
    } else if (name == "--heartbeat") {
      o.heartbeat = true;
      layout_given.insert(name);
    } else if (name == "--http") {
      if (!o.http.empty()) {
        error = "option --http is given twice";
        return false;
      }
      ListenAddress address;
      if (!ParseListenAddress(*value, address, error)) {
        error = "option --http: " + error;
        return false;
      }
      o.http = *value;
    } else if (name == "--trace") {
      o.trace = true;
    } else if (name == "--version") {
      o.version = true;
    } else {
      o.help = true;
    }
  }
  if (!layout_given.empty() && o.write_tag_map.empty()) {
    error =
        "option " + *layout_given.begin() + " needs --write-tag-map (it shapes the map written)";
    return false;
  }
  if (!o.screenshot.empty() && !o.run_for) {
    error = "option --screenshot needs --run-for SECONDS, the time to run before the picture";
    return false;
  }
  std::map<std::pair<std::string, int16_t>, size_t> seen;
  for (size_t i = 0; i < o.stations.size(); ++i) {
    const StationOption& s = o.stations[i];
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
  for (const OptionInfo& entry : kOptions) {
    if (!(kind == HostKind::Panel ? entry.panel : entry.headless)) continue;
    std::string head = "  " + std::string(entry.name);
    if (entry.value != nullptr) head += " " + std::string(entry.value);
    const std::string indent(kHelpColumn, ' ');
    std::string help = entry.help;
    std::string first = help.substr(0, help.find('\n'));
    std::string rest = help.find('\n') == std::string::npos ? "" : help.substr(help.find('\n') + 1);
    if (head.size() + 1 < kHelpColumn) {
      text += head + std::string(kHelpColumn - head.size(), ' ') + first + "\n";
    } else {
      text += head + "\n" + indent + first + "\n";
    }
    for (size_t start = 0; start < rest.size();) {
      size_t end = rest.find('\n', start);
      if (end == std::string::npos) end = rest.size();
      text += indent + rest.substr(start, end - start) + "\n";
      start = end + 1;
    }
  }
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
