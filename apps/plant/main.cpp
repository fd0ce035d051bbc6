// varkelon-plant: one status page for a plant of lines. It subscribes to the plant's
// MQTT broker, where each line's broker forwards what its Varkelon host publishes for
// the plant (docs/plant.md), and serves a page with every host's line.

#include <mosquitto.h>

#include <QCoreApplication>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plant_client.h"
#include "plant_http.h"
#include "plant_view.h"
#include "platform/environment.h"
#include "platform/qt/core/qt_event_loop.h"
#include "platform/text.h"
#include "program/command_line.h"
#include "program/host_options.h"
#include "program/output_lines.h"
#include "program/qt/program_run.h"
#include "runtime/host_languages.h"
#include "runtime/mqtt/mqtt_settings.h"
#include "runtime/settings_override.h"
#include "support/settings.h"

namespace {

const char kProgram[] = "varkelon-plant";
// The loopback address keeps the page on this machine until --http or [Http] Listen names another
// one.
const char kDefaultListen[] = "127.0.0.1:9465";

// An empty string means the option was not given; main then looks for the value elsewhere, so
// neither string has a default here.
struct Options {
  std::string settings_file;
  std::string http;
  double run_for = 0;  // 0: until stopped
  bool help = false;
  bool version = false;
};

// The table serves both the parser in main and the text of Usage, so an option added here appears
// in both. Its handlers hold references into `o`, which must therefore outlive the table.
vk::program::OptionTable PlantTable(Options& o) {
  return {
      {"--settings", "FILE",
       "the settings file in place of DI_Varkelon.ini beside the\nlibrary: [Mqtt] names the plant "
       "broker, [Http] Listen the page's\naddress",
       false, vk::program::KeepsValue(o.settings_file)},
      {"--http", "HOST:PORT",
       "serve the page on this address (over [Http] Listen;\ndefault 127.0.0.1:9465; port 0: a "
       "free one)",
       false, vk::program::KeepsValue(o.http)},
      {"--run-for", "SECONDS", "end after this time", false,
       [&o](const std::string& value, std::string& error) {
         // The whole text must be a number: "30" leaves `end` behind its last character and
         // passes, "30s" leaves it at the s and is refused. The finite check refuses "nan" and
         // "inf". Options are parsed before QCoreApplication exists, while the program is still in
         // the C locale, so "1.5" is read with a point.
         char* end = nullptr;
         double v = std::strtod(value.c_str(), &end);
         if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(v) || v <= 0 ||
             v > 315'360'000) {
           error = "option --run-for takes a number of seconds above 0, not " + vk::Quoted(value);
           return false;
         }
         o.run_for = v;
         return true;
       }},
      {"--help", nullptr, "print this text", true, vk::program::SetsFlag(o.help)},
      {"--version", nullptr, "print the version", true, vk::program::SetsFlag(o.version)},
  };
}

std::string Usage() {
  // Only the texts of the table are read here; the object just gives its handlers something to
  // refer to.
  Options unused;
  return std::string("Usage: ") + kProgram +
         " [options]\n"
         "Serves one status page for a plant of lines: it subscribes to the plant's MQTT\n"
         "broker (the settings' [Mqtt] section), where every line's broker forwards what its\n"
         "Varkelon host publishes for the plant (its state, summary and alarms), and shows\n"
         "every host's line on the page, in the language of the environment or of [Panel]\n"
         "Language. It only reads: it publishes nothing.\n"
         "\n" +
         vk::program::OptionsUsage(PlantTable(unused), 21) +
         "\n"
         "SIGINT and SIGTERM end the run. The page is at http://HOST:PORT/, what it shows as\n"
         "JSON at /plant.\n";
}

void Tell(const std::string& line) { vk::program::PrintOutputLine(line); }

}  // namespace

// Returns 2 when the options, settings, listen address, client or page refuse the start, 1 when
// the signal handling cannot be set up, and 0 after a run, --help or --version.
int main(int argc, char** argv) {
  // With an argc of 0 there is no program name to skip, and starting at argv + 1 would put the
  // begin of the range behind its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Options options;
  std::string error;
  if (!vk::program::ParseOptions(args, PlantTable(options), error)) {
    std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, error.c_str());
    return 2;
  }
  // Help and version are answered before any settings are read, so they work with a broken or
  // missing settings file too.
  if (options.help) {
    std::fputs(Usage().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("%s %s\n", kProgram, VARKELON_VERSION);
    return 0;
  }
  // --settings wins: VARKELON_SETTINGS is not even looked at when the option is given, so a bad
  // value there cannot stop such a start.
  if (options.settings_file.empty()) {
    vk::program::HostOptions from_environment;
    if (!vk::program::SettingsFromEnvironment(std::getenv("VARKELON_SETTINGS"), from_environment,
                                              error)) {
      std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
      return 2;
    }
    options.settings_file = from_environment.settings_file;
  }
  // Set up before SettingsFile() is asked below, and kept as a local so that it lasts until main
  // returns.
  vk::runtime::SettingsOverride settings_override(options.settings_file);
  const std::string settings = vk::Env().module->SettingsFile();
  vk::mqtt::MqttConfig config;
  if (!vk::runtime::LoadMqttSettings(settings, config, error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 2;
  }
  // An id from the settings is kept. It has to be unique on the broker, since MQTT closes the
  // older connection when a second client connects with the same id.
  if (config.client_id.empty()) config.client_id = vk::mqtt::DefaultClientId(kProgram);
  std::string listen = options.http;
  // `where` follows `listen` through each fallback, so an error in parsing or in listening names
  // the place the address came from.
  std::string where = "option --http";
  if (listen.empty()) {
    listen = vk::LoadIniString("Http", "Listen", settings, false);
    where = "[Http] Listen of " + settings;
  }
  if (listen.empty()) {
    listen = kDefaultListen;
    where = "the default address";
  }
  vk::program::ListenAddress address;
  if (!vk::program::ParseListenAddress(listen, address, error)) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, where.c_str(), error.c_str());
    return 2;
  }
  // Line buffering lets each line out at once when stdout is a pipe or a file. setvbuf has to come
  // before the first output on the stream; the earlier prints to stdout all end the program.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!vk::program::InstallStopSignals()) {
    std::fprintf(stderr, "%s: cannot set up the signal handling\n", kProgram);
    return 1;
  }
  // Has to come before any other libmosquitto call; the first of them is made in client.Start.
  mosquitto_lib_init();
  QCoreApplication app(argc, argv);
  // On Unix QCoreApplication takes up the environment's locale, where the decimal sign may be a
  // comma, so this has to follow it.
  vk::runtime::KeepNumbersInC();
  vk::Languages languages;
  std::vector<std::string> language_warnings;
  // A fault in the languages is reported but does not end the start.
  std::string language_fault = vk::runtime::LoadHostLanguages(languages, language_warnings);
  if (!language_fault.empty()) std::fprintf(stderr, "%s: %s\n", kProgram, language_fault.c_str());
  for (const std::string& w : language_warnings)
    std::fprintf(stderr, "%s: %s\n", kProgram, w.c_str());

  // The order of these locals matters: the client uses the loop and feeds the view, and the page's
  // answer reads the view, the languages and the client. Destruction runs in reverse, so each one
  // goes before what it refers to.
  vk::QtEventLoop loop;
  vk::plant::PlantView view(config.topic_prefix);
  vk::plant::PlantClient client(
      config, view.Filters(), loop,
      [&view](const std::string& topic, const std::string& payload) {
        view.Received(topic, payload, vk::Now());
      },
      [](const std::string& line) { std::fprintf(stderr, "MQTT: %s\n", line.c_str()); });
  // Succeeds without a reachable broker: the first attempt runs only once app.exec turns the loop,
  // and the page shows the connection's state meanwhile.
  if (!client.Start(error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 2;
  }
  vk::plant::PlantHttp http([&] {
    nlohmann::json answer = view.PageJson();
    answer["words"] = vk::plant::PlantWords(languages);
    answer["broker"] = {{"connected", client.connected()}, {"reason", client.reason()}};
    // Without `replace`, dump throws on bytes that are not valid UTF-8, which a payload from the
    // broker may hold; with it they come out as the replacement character.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  });
  if (!http.Listen(address, error)) {
    std::fprintf(stderr, "%s: %s: %s\n", kProgram, where.c_str(), error.c_str());
    return 2;
  }
  Tell("HTTP: " + http.Url() + " (the plant page; /plant as JSON)");

  vk::program::ProgramRun run;
  if (options.run_for > 0) run.StopAfter(options.run_for);
  app.exec();
  client.Stop();
  vk::program::FlushOutputLines();
  mosquitto_lib_cleanup();
  return 0;
}
