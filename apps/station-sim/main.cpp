// varkelon-station-sim: inspection stations on the MQTT broker, so that Varkelon can be
// commissioned without an inspection system, and tests have a real peer process.

#include <mosquitto.h>

#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/station_names.h"
#include "platform/text.h"
#include "program/command_line.h"
#include "program/qt/program_run.h"
#include "runtime/mqtt/mqtt_settings.h"
#include "simulated_station.h"
#include "station_loop.h"
#include "stations/stations.h"

namespace {

// Used for the default client ids as well as for the usage and the messages, so a change here also
// changes the ids the broker sees.
const char kProgram[] = "varkelon-station-sim";

// The actions of StationSimTable write into this struct. An empty `stations` or `settings_file`
// means the default, which main fills in after parsing.
struct Options {
  std::vector<std::string> stations;  // the stations' names on the server
  std::string settings_file;
  double interval = 3;
  int16_t status = 1;
  std::string client_id;
  double run_for = 0;  // 0: until stopped
  bool help = false;
};

// Takes a number only when strtod used up the whole text: "2.5" gives 2.5, while "3s" stops at the
// 's' and is refused. ERANGE refuses "1e400", isfinite refuses "nan". The upper bound of 2,000,000
// s is 2,000,000,000 ms, which still fits in 32 bits. `out` is untouched on failure.
bool Seconds(const std::string& text, double& out) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) ||
      v < 0.05 || v > 2'000'000) {
    return false;
  }
  out = v;
  return true;
}

/// A station given as DESIGNATION:NUMBER, or its server name as it is.
bool Station(const std::string& text, std::vector<std::string>& out, std::string& error) {
  // The ':' alone decides the form. Without it the text is taken as a finished server name; the
  // added ":0" only supplies the number ParseStation wants, and `check` is thrown away.
  if (text.find(':') == std::string::npos) {
    vk::stations::StationOption check;
    // The name must be one a designation could give (it becomes a topic level).
    if (!vk::stations::ParseStation(text + ":0", check, error)) {
      error = "malformed station " + vk::Quoted(text) +
              ": a name holds only letters, digits, '_', '-', '.'";
      return false;
    }
    out.push_back(text);
    return true;
  }
  vk::stations::StationOption s;
  if (!vk::stations::ParseStation(text, s, error)) return false;
  // Only the designation and the number make the name. A MACHINE part is parsed but has no effect
  // here, so two options that differ only in it name the same station and Parse refuses them.
  out.push_back(vk::StationNames::For(s.designation, s.number).station);
  return true;
}

/// The options of varkelon-station-sim, their actions filling `o`.
vk::program::OptionTable StationSimTable(Options& o) {
  // The actions hold `o` by reference, so the table must not outlive it. The flag after each help
  // text says whether an option may be repeated; --station and --panel add to the same list and
  // can be mixed.
  return {
      {"--station", "NAME", "a station (repeatable), e.g. M1:1 or M1_StampInspection_1", true,
       [&o](const std::string& value, std::string& error) {
         return Station(value, o.stations, error);
       },
       "--station DESIGNATION:NUMBER[:MACHINE] or --station NAME"},
      {"--panel", "FILE", "the stations of a panel file (see docs/panel-file.md)", true,
       [&o](const std::string& value, std::string& error) {
         // Read into a list of its own first, so a file that fails adds no station to `o`.
         std::vector<vk::stations::StationOption> from_file;
         if (!vk::stations::ReadPanelFile(value, from_file, error)) return false;
         for (const auto& s : from_file) {
           o.stations.push_back(vk::StationNames::For(s.designation, s.number).station);
         }
         return true;
       }},
      {"--settings", "FILE",
       "the settings file in place of DI_Varkelon.ini beside the\nlibrary (its [Mqtt] section; "
       "ClientId is not used)",
       false, vk::program::KeepsValue(o.settings_file)},
      {"--interval", "SECONDS", "the time between two records (default 3)", false,
       [&o](const std::string& value, std::string& error) {
         if (!Seconds(value, o.interval)) {
           error =
               "option --interval takes a number of seconds from 0.05, not " + vk::Quoted(value);
           return false;
         }
         return true;
       }},
      {"--status", "N", "the status each station publishes (default 1, in order)", false,
       [&o](const std::string& value, std::string& error) {
         // Read as a station's number; a ':' would make the rest its machine.
         vk::stations::StationOption check;
         // Prefixing "S:" borrows ParseStation's range check for a 16-bit number: "7" is read as
         // station S:7 and gives status 7.
         if (value.find(':') != std::string::npos ||
             !vk::stations::ParseStation("S:" + value, check, error)) {
           error =
               "option --status takes an integer from -32768 to 32767, not " + vk::Quoted(value);
           return false;
         }
         o.status = check.number;
         return true;
       }},
      {"--client-id", "ID",
       "the start of the stations' client ids\n(default varkelon-station-sim-<hostname>-<pid>; a "
       "station\nadds -1, -2, ...)",
       false, vk::program::KeepsValue(o.client_id)},
      {"--run-for", "SECONDS", "end after this time", false,
       [&o](const std::string& value, std::string& error) {
         if (!Seconds(value, o.run_for)) {
           error = "option --run-for takes a number of seconds above 0, not " + vk::Quoted(value);
           return false;
         }
         return true;
       }},
      // Asking for the usage twice asks for nothing else.
      {"--help", nullptr, "print this text", true, vk::program::SetsFlag(o.help)},
  };
}

std::string Usage() {
  // The table needs an Options to bind its actions to, but printing the usage runs none of them.
  Options unused;
  return std::string("Usage: ") + kProgram +
         " [options]\n"
         "Plays inspection stations on the MQTT broker of the settings' [Mqtt] section. Each\n"
         "station publishes its status (with a will of 0, so a station that dies reads as not\n"
         "in order), a Data_ToPlc and a Handshake_ToPlc record with a rising counter in\n"
         "element 0 every --interval seconds, declares its Data_FromPlc and Handshake_FromPlc\n"
         "arrays (zeros) when the broker holds none, and prints every record it receives.\n"
         "\n" +
         vk::program::OptionsUsage(StationSimTable(unused), 21) +
         "\n"
         "Without stations it plays M1:1 and M1:2. SIGINT and SIGTERM end the run: each\n"
         "station then publishes status 0. One process plays thousands of stations, each on\n"
         "a connection of its own; a station that cannot connect is said on standard error,\n"
         "once per cause.\n";
}

bool Parse(const std::vector<std::string>& args, Options& o, std::string& error) {
  if (!vk::program::ParseOptions(args, StationSimTable(o), error)) return false;
  // Sorting puts equal names side by side for adjacent_find. Both forms of --station were already
  // turned into server names, so a station given once in each form is caught too. It also fixes
  // the order of the client id suffixes: a name ending in _10 comes before one ending in _2.
  std::sort(o.stations.begin(), o.stations.end());
  auto twice = std::adjacent_find(o.stations.begin(), o.stations.end());
  if (twice != o.stations.end()) {
    error = "station " + *twice + " is given twice";
    // Two clients playing one station would publish to the same topics, each overwriting the
    // other's retained records and status.
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // With argc 0 there is no program name to skip, and the vector is empty instead of starting past
  // the end of argv.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Options options;
  std::string error;
  if (!Parse(args, options, error)) {
    std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, error.c_str());
    // Exit code 2 stands for something the user gave (arguments, settings, login or TLS files), 1
    // for a failure in setting up the run itself.
    return 2;
  }
  if (options.help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  if (options.stations.empty()) {
    for (const auto& s : vk::stations::DemoStations()) {
      options.stations.push_back(vk::StationNames::For(s.designation, s.number).station);
    }
  }
  std::string settings =
      options.settings_file.empty() ? vk::Env().module->SettingsFile() : options.settings_file;
  vk::mqtt::MqttConfig config;
  if (!vk::runtime::LoadMqttSettings(settings, config, error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 2;
  }
  // Line buffering makes each record's line appear at once when the output goes to a pipe or file,
  // where stdio would otherwise hold back whole blocks.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!vk::program::InstallStopSignals()) {
    std::fprintf(stderr, "%s: cannot set up the signal handling\n", kProgram);
    return 1;
  }
  // Each client holds its socket and a pair of its own.
  std::string room =
      vk::station::MakeRoomForFiles(3 * options.stations.size() + 64, "the stations' clients");
  if (!room.empty()) std::fprintf(stderr, "%s: %s\n", kProgram, room.c_str());
  // Must come before the first client is made, which is the Create call below.
  mosquitto_lib_init();
  QCoreApplication app(argc, argv);
  std::set<std::string> told;  // the causes said; used on the loop's thread only
  // The stations keep a reference to this object, not a copy, so it is declared before them and
  // must stay until they are gone.
  vk::station::StationOutput output;
  // From the stations' loop, the only thread that prints while they run; it has no Qt
  // event loop, so each line goes out at once.
  output.print = [](const std::string& line) { vk::program::PrintOutputLine(line); };
  output.cannot_connect = [&told](const std::string& station, const std::string& cause) {
    // insert reports false for a cause already in the set. The station's name is not part of the
    // key, so a thousand stations that find the same broker down give one line.
    if (!told.insert(cause).second) return;
    std::fprintf(stderr, "%s: %s %s; retrying (told once for this cause)\n", kProgram,
                 station.c_str(), cause.c_str());
  };
  std::string base =
      options.client_id.empty() ? vk::mqtt::DefaultClientId(kProgram) : options.client_id;
  std::vector<std::unique_ptr<vk::station::SimulatedStation>> stations;
  for (size_t i = 0; i < options.stations.size(); ++i) {
    // The suffix keeps the ids apart, since a broker ends an existing connection when another
    // client comes with the same id. With base "sim" the stations are sim-1, sim-2 and so on.
    stations.push_back(std::make_unique<vk::station::SimulatedStation>(
        options.stations[i], config, base + "-" + std::to_string(i + 1), options.status, output));
  }
  // What every client would refuse (a file of the login or of TLS) ends the start.
  if (!stations.front()->Create(error)) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, options.stations.front().c_str(), error.c_str());
    return 2;
  }
  vk::station::LoopTimes times;
  // The fraction of a millisecond is cut off. The smallest interval, 0.05 s, gives 50 ms, so the
  // period cannot become 0.
  times.records = std::chrono::milliseconds(static_cast<int64_t>(options.interval * 1000));
  // The status stays well within the age a reader allows it.
  times.status =
      std::chrono::milliseconds(std::max<int64_t>(1000, config.status_max_age.count() / 3));
  vk::station::StationLoop loop(stations, times);
  if (!loop.Start(error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 1;
  }

  vk::program::ProgramRun run;
  // Without --run-for no timer is set, and only a stop signal ends app.exec.
  if (options.run_for > 0) run.StopAfter(options.run_for);
  app.exec();
  loop.Stop();  // each station publishes status 0 and disconnects
  // The order matters: Stop has ended the thread that used the stations, so they can be destroyed
  // here, and their clients must be gone before the library is cleaned up.
  stations.clear();
  mosquitto_lib_cleanup();
  return 0;
}
