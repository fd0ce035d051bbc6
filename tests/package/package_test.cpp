// The Debian package as an administrator gets it: built once from this build tree (the
// package_build fixture), unpacked or installed into a scratch root, and its programs
// and unit run from there.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "platform/mqtt/broker.h"
#include "runtime/modbus/modbus_settings.h"
#include "runtime/mqtt/mqtt_settings.h"
#include "runtime/pair/pair_settings.h"
#include "test.h"

extern char** environ;

namespace vk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const std::string kDeb = VARKELON_PACKAGE_DIR "/varkelon_" VARKELON_VERSION "_amd64.deb";

/// Runs a tool to its end; its exit code, with its standard output in `out`.
int RunTool(const std::string& program, const std::vector<std::string>& args,
            std::string* out = nullptr, const std::vector<std::string>& environment = {}) {
  TempDir dir;
  ChildProcess child(program, args, dir, environment);
  int code = child.Wait(120s);
  if (out != nullptr) *out = child.Out();
  if (code != 0) ADD_FAILURE() << program << " ended with " << code << ":\n" << child.Err();
  return code;
}

/// The package unpacked into a fresh root, as dpkg would lay it out.
class UnpackedPackage {
 public:
  UnpackedPackage() { ok_ = RunTool("/usr/bin/dpkg-deb", {"-x", kDeb, root.path.string()}) == 0; }
  bool ok() const { return ok_; }
  std::string At(const std::string& path) const { return root.path.string() + path; }
  TempDir root;

 private:
  bool ok_ = false;
};

/// Replaces the line that starts with `key` in `text`.
std::string WithLine(std::string text, const std::string& key, const std::string& line) {
  size_t at = text.find("\n" + key);
  if (at == std::string::npos) return text + line + "\n";
  size_t end = text.find('\n', at + 1);
  return text.replace(at + 1, end - at - 1, line);
}

TEST(PackageTest, IsNamedByVersionAndHoldsTheLayoutWithTheEtcFilesAsConffiles) {
  // Given the package, its name and fields should be Debian's, it should hold the
  // programs, the library beside its language files, the unit, the settings under
  // /etc (as conffiles), the docs and the manual pages, and scripts that parse.
  ASSERT_TRUE(fs::exists(kDeb)) << kDeb;
  std::string fields;
  ASSERT_EQ(0, RunTool("/usr/bin/dpkg-deb",
                       {"-f", kDeb, "Package", "Version", "Architecture", "Depends"}, &fields));
  EXPECT_NE(std::string::npos, fields.find("Package: varkelon\n")) << fields;
  EXPECT_NE(std::string::npos, fields.find("Version: " VARKELON_VERSION "\n")) << fields;
  EXPECT_NE(std::string::npos, fields.find("Architecture: amd64\n")) << fields;
  for (const char* dependency : {"adduser", "libqt6httpserver6", "libsystemd0", "libqt6core6",
                                 "libmodbus5", "libmosquitto1"}) {
    EXPECT_NE(std::string::npos, fields.find(dependency)) << dependency << "\n" << fields;
  }
  std::string listing;
  ASSERT_EQ(0, RunTool("/usr/bin/dpkg-deb", {"--contents", kDeb}, &listing));
  static const char* const kPaths[] = {
      "./usr/bin/varkelon-host",
      "./usr/bin/varkelon-panel",
      "./usr/bin/varkelon-station-sim",
      "./usr/bin/varkelon-plc-sim",
      "./usr/bin/varkelon-plant",
      "./usr/lib/varkelon/DI_Varkelon.so",
      "./usr/lib/varkelon/lang/de.lang",
      "./usr/lib/varkelon/lang/en.lang",
      "./usr/lib/systemd/system/varkelon-host.service",
      "./etc/varkelon/DI_Varkelon.ini",
      "./etc/varkelon/stations",
      "./usr/share/doc/varkelon/README.md",
      "./usr/share/doc/varkelon/stations.example",
      "./usr/share/doc/varkelon/docs/panel.png",
      "./usr/share/doc/varkelon/docs/status-page.png",
      "./usr/share/doc/varkelon/docs/modbus.md",
      "./usr/share/doc/varkelon/docs/plc-reference.st",
      "./usr/share/man/man1/varkelon-host.1.gz",
      "./usr/share/man/man1/varkelon-panel.1.gz",
      "./usr/share/man/man1/varkelon-station-sim.1.gz",
      "./usr/share/man/man1/varkelon-plc-sim.1.gz",
      "./usr/share/man/man1/varkelon-plant.1.gz",
      "./usr/share/varkelon/prometheus/varkelon-alerts.yml",
      "./usr/share/varkelon/grafana/varkelon-plant.json",
      "./usr/share/varkelon/mosquitto/plant-bridge.conf",
      "./usr/share/varkelon/mosquitto/plant-broker.acl",
      "./usr/share/doc/varkelon/docs/schema/host-summary.schema.json",
      "./usr/share/doc/varkelon/docs/plant.md",
      "./usr/share/doc/varkelon/docs/plant-page.png",
      "./usr/share/man/man5/varkelon.5.gz",
  };
  for (const char* path : kPaths) {
    EXPECT_NE(std::string::npos, listing.find(std::string(" ") + path + "\n")) << path;
  }
  EXPECT_EQ(std::string::npos, listing.find("test")) << listing;  // no test program
  EXPECT_EQ(std::string::npos, listing.find("bench")) << listing;

  TempDir control;
  ASSERT_EQ(0, RunTool("/usr/bin/dpkg-deb", {"--control", kDeb, control.File("DEBIAN")}));
  EXPECT_EQ("/etc/varkelon/DI_Varkelon.ini\n/etc/varkelon/stations\n",
            ReadFile(control.File("DEBIAN/conffiles")));
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const std::string path = control.File("DEBIAN/") + script;
    ASSERT_TRUE(fs::exists(path)) << script;
    EXPECT_NE(fs::perms::none, fs::status(path).permissions() & fs::perms::owner_exec) << script;
    EXPECT_EQ(0, RunTool("/bin/sh", {"-n", path})) << script;
  }
}

TEST(PackageTest, InstalledHostRunsFromTheRootItWasUnpackedInto) {
  // Given the package unpacked into a scratch root, its host should find the library
  // through its run path, the language files in the library's folder, and take the
  // settings beside the library: no settings file there gives the defaults, so the log
  // lands in the library's folder. With VARKELON_SETTINGS naming the installed
  // settings (log folder changed), the log goes where they say.
  UnpackedPackage package;
  ASSERT_TRUE(package.ok());
  TempDir run;
  ChildProcess host(package.At("/usr/bin/varkelon-host"), {"--station", "M1:1", "--run-for", "6"},
                    run, {"LANGUAGE=", "LC_ALL=", "LC_MESSAGES=", "LANG=C.UTF-8"});
  ASSERT_EQ(0, host.Wait(60s)) << host.Err();
  const std::string out = host.Out();
  EXPECT_NE(std::string::npos,
            out.find("[M1_StampInspection_1] heading: M1_StampInspection_1 - Inspection station 1"))
      << out;
  EXPECT_NE(std::string::npos, out.find("[M1_StampInspection_1] indicator: green")) << out;
  const std::string log = package.At("/usr/lib/varkelon/Varkelon-M1_1.log");
  EXPECT_NE(std::string::npos,
            ReadFile(log).find("######################## START #########################"))
      << log;

  TempDir logs;
  const std::string ini = run.File("DI_Varkelon.ini");
  WriteFile(ini, WithLine(ReadFile(package.At("/etc/varkelon/DI_Varkelon.ini")),
                          "LogfilePath=", "LogfilePath=" + logs.path.string()));
  ChildProcess configured(package.At("/usr/bin/varkelon-host"),
                          {"--station", "M1:2", "--run-for", "1", "--http", "127.0.0.1:0"}, run,
                          {"VARKELON_SETTINGS=" + ini});
  ASSERT_EQ(0, configured.Wait(60s)) << configured.Err();
  EXPECT_TRUE(fs::exists(logs.File("Varkelon-M1_2.log")));
  EXPECT_FALSE(fs::exists(package.At("/usr/lib/varkelon/Varkelon-M1_2.log")));
}

TEST(PackageTest, ReinstallingKeepsAnEditedSettingsFileAndReplacesTheProgramsFiles) {
  // Given the package installed by dpkg into a scratch root, an edited
  // /etc/varkelon/DI_Varkelon.ini should survive installing the package again (it is
  // a conffile), while an edited file of the program's own is replaced. The scripts
  // leave the running system alone when dpkg installs into another root.
  TempDir root;
  fs::create_directories(root.File("var/lib/dpkg/info"));
  fs::create_directories(root.File("var/lib/dpkg/updates"));
  WriteFile(root.File("var/lib/dpkg/status"), "");
  const std::vector<std::string> dpkg = {"--root=" + root.path.string(),
                                         "--force-script-chrootless",
                                         "--force-depends",
                                         "--force-not-root",
                                         "--force-confold",
                                         "--log=/dev/null",
                                         "--install",
                                         kDeb};
  ASSERT_EQ(0, RunTool("/usr/bin/dpkg", dpkg));
  std::string status;
  ASSERT_EQ(0,
            RunTool("/usr/bin/dpkg-query",
                    {"--admindir=" + root.File("var/lib/dpkg"), "-W", "-f=${Status}", "varkelon"},
                    &status));
  EXPECT_EQ("install ok installed", status);
  EXPECT_FALSE(fs::exists(root.File("var/log/varkelon")));  // the postinst ran outside

  const std::string ini = root.File("etc/varkelon/DI_Varkelon.ini");
  const std::string edited = ReadFile(ini) + "; edited by the line's administrator\n";
  WriteFile(ini, edited);
  const std::string lang = root.File("usr/lib/varkelon/lang/en.lang");
  const std::string shipped = ReadFile(lang);
  WriteFile(lang, "edited\n");
  ASSERT_EQ(0, RunTool("/usr/bin/dpkg", dpkg));
  EXPECT_EQ(edited, ReadFile(ini));
  EXPECT_EQ(shipped, ReadFile(lang));
}

const char* const kPrograms[] = {"varkelon-host", "varkelon-panel", "varkelon-station-sim",
                                 "varkelon-plc-sim", "varkelon-plant"};

/// The options a program's --help lists ("settings" for "  --settings FILE").
std::set<std::string> HelpOptions(const UnpackedPackage& package, const std::string& program) {
  std::string help;
  EXPECT_EQ(0, RunTool(package.At("/usr/bin/" + program), {"--help"}, &help));
  std::set<std::string> options;
  for (size_t at = help.find("\n  --"); at != std::string::npos; at = help.find("\n  --", at + 1)) {
    options.insert(help.substr(at + 5, help.find_first_of(" \n", at + 5) - at - 5));
  }
  EXPECT_EQ(1u, options.count("help")) << program << "\n" << help;
  return options;
}

TEST(PackageTest, ManualPagesListEveryOptionOfTheirProgramAndTheSettings) {
  // Given the installed manual pages, each program's page should name every option its
  // --help lists, and varkelon(5) every section of the settings.
  UnpackedPackage package;
  ASSERT_TRUE(package.ok());
  for (const std::string program : kPrograms) {
    std::string page;
    ASSERT_EQ(0, RunTool("/bin/gzip",
                         {"-dc", package.At("/usr/share/man/man1/" + program + ".1.gz")}, &page));
    std::set<std::string> options = HelpOptions(package, program);
    const bool host = program == "varkelon-host" || program == "varkelon-panel";
    // The simulators are of the hosts' version and have no --version of their own.
    EXPECT_EQ(host || program == "varkelon-plant", options.count("version") == 1) << program;
    for (const std::string& option : options) {
      std::string troff = "\\-\\-";  // a manual page writes each '-' as "\-"
      for (char c : option) troff += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(std::string::npos, page.find(troff)) << program << " --" << option;
    }
    if (host) {
      EXPECT_NE(std::string::npos, page.find("VARKELON_SETTINGS")) << program;
    }
  }
  std::string settings;
  ASSERT_EQ(
      0, RunTool("/bin/gzip", {"-dc", package.At("/usr/share/man/man5/varkelon.5.gz")}, &settings));
  for (const char* part : {"[General]", "LogfilePath", "[Panel]", "[Backends]", "[Mqtt]",
                           "[Modbus]", "[Http]", "Listen", "/etc/varkelon/DI_Varkelon.ini"}) {
    EXPECT_NE(std::string::npos, settings.find(part)) << part;
  }
}

/// A manual page as man shows it in Debian's default locale: C.UTF-8, no pager, a
/// narrow screen (where a long word would be hyphenated if it could be).
std::string Rendered(const std::string& page) {
  std::string out;
  RunTool("/usr/bin/man", {"-l", page}, &out,
          {"LANG=C.UTF-8", "LC_ALL=", "LANGUAGE=", "MANWIDTH=60", "MANPAGER=cat", "PAGER=cat",
           "MAN_KEEP_FORMATTING="});
  return out;
}

TEST(PackageTest, ManualPagesShowEveryOptionWithAsciiHyphensAndNoMarkup) {
  // Given every installed manual page rendered by man in a UTF-8 locale, each option
  // of its program (and those the settings' page names) should appear as typed, two
  // ASCII hyphens and the name unbroken; no Unicode hyphen or dash, no Markdown
  // emphasis, code marks or links and no roff escape should be left.
  UnpackedPackage package;
  ASSERT_TRUE(package.ok());
  std::vector<std::pair<std::string, std::set<std::string>>> pages;
  for (const std::string program : kPrograms) {
    pages.push_back(
        {package.At("/usr/share/man/man1/" + program + ".1.gz"), HelpOptions(package, program)});
  }
  pages.push_back(
      {package.At("/usr/share/man/man5/varkelon.5.gz"), {"settings", "server", "plc", "http"}});
  size_t found = 0;
  for (const auto& entry : fs::directory_iterator(package.At("/usr/share/man/man1"))) {
    found += entry.path().extension() == ".gz";
  }
  EXPECT_EQ(std::size(kPrograms), found) << "a page of its own for each program";
  static const char* const kUnwanted[] = {"\u2010", "\u2011", "\u2012", "\u2013", "\u2014",
                                          "\u2212", "\u00ad",  // hyphens, dashes
                                          "**",     "__",     "`",      "](",     "\\"};
  for (const auto& [page, options] : pages) {
    SCOPED_TRACE(page);
    const std::string text = Rendered(page);
    ASSERT_GT(text.size(), 500u) << text;
    for (const std::string& option : options) {
      EXPECT_NE(std::string::npos, text.find("--" + option)) << "--" << option << "\n" << text;
    }
    for (const char* unwanted : kUnwanted) {
      size_t at = text.find(unwanted);
      EXPECT_EQ(std::string::npos, at)
          << "'" << unwanted << "' in: " << text.substr(at == std::string::npos ? 0 : at - 40, 80);
    }
    // An asterisk next to a word is emphasis that Markdown left in.
    for (size_t at = text.find('*'); at != std::string::npos; at = text.find('*', at + 1)) {
      bool word_before = at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]));
      bool word_after =
          at + 1 < text.size() && std::isalnum(static_cast<unsigned char>(text[at + 1]));
      EXPECT_FALSE(word_before || word_after) << text.substr(at < 40 ? 0 : at - 40, 80);
    }
  }
  EXPECT_NE(std::string::npos, Rendered(package.At("/usr/share/man/man5/varkelon.5.gz"))
                                   .find("Varkelon-DESIGNATION_NUMBER.log"));
}

TEST(PackageTest, TheInstalledDocsLinksAndPicturesAreWhereTheySay) {
  // Given the installed README and docs, every relative link and picture of them, and
  // every docs/... file the README names, should lead to a file of the package, so a
  // reader of /usr/share/doc/varkelon finds what the text points at.
  UnpackedPackage package;
  ASSERT_TRUE(package.ok());
  const fs::path docs = package.At("/usr/share/doc/varkelon");
  std::vector<fs::path> texts = {docs / "README.md"};
  for (const auto& entry : fs::directory_iterator(docs / "docs")) {
    if (entry.path().extension() == ".md") texts.push_back(entry.path());
  }
  ASSERT_GE(texts.size(), 6u);
  size_t links = 0;
  for (const fs::path& file : texts) {
    // Links outside the code blocks: in them, "[x](y)" is code (a lambda), not a link.
    std::string text = ReadFile(file.string());
    for (size_t open = text.find("\n```"); open != std::string::npos;
         open = text.find("\n```", open + 1)) {
      const size_t close = text.find("\n```", open + 4);
      if (close == std::string::npos) break;
      text.erase(open + 1, close - open);
    }
    std::vector<std::string> targets;
    for (size_t at = text.find("]("); at != std::string::npos; at = text.find("](", at + 1)) {
      std::string target = text.substr(at + 2, text.find(')', at) - at - 2);
      target = target.substr(0, target.find('#'));
      if (target.empty() || target.find("://") != std::string::npos) continue;
      targets.push_back(target);
    }
    if (file.filename() == "README.md") {
      for (size_t at = text.find("`docs/"); at != std::string::npos;
           at = text.find("`docs/", at + 1)) {
        // A file it names (docs/mqtt.md), not a folder of the source tree (docs/man/).
        std::string path = text.substr(at + 1, text.find('`', at + 1) - at - 1);
        if (fs::path(path).has_extension()) targets.push_back(path);
      }
    }
    for (const std::string& target : targets) {
      ++links;
      EXPECT_TRUE(fs::is_regular_file(file.parent_path() / target))
          << file.filename() << " points at " << target;
    }
  }
  EXPECT_GE(links, 10u);
  for (const char* picture : {"docs/panel.png", "docs/status-page.png"}) {
    EXPECT_EQ(0, ReadFile((docs / picture).string()).rfind("\x89PNG", 0)) << picture;
  }
}

/// The lines of section `name` of an INI text (without the header).
std::vector<std::string> SectionLines(const std::string& text, const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("[", 0) == 0) {
      inside = line == "[" + name + "]";
    } else if (inside) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(PackageTest, TheInstalledSettingsHoldEveryKeyOfTheirReferenceWithItsDefault) {
  // Given the installed settings file, sections [Backends], [Mqtt], [Modbus], [OpcUa] and [Http]
  // should hold every key that varkelon(5) documents for them, set or as a commented
  // template ";Key=default"; with every template uncommented the file should still
  // read as the defaults do, and as shipped it should run the demonstration.
  UnpackedPackage package;
  ASSERT_TRUE(package.ok());
  const std::string ini = ReadFile(package.At("/etc/varkelon/DI_Varkelon.ini"));
  const std::string reference = ReadFile(package.At("/usr/share/doc/varkelon/docs/varkelon.5.md"));
  for (const char* section : {"Backends", "Mqtt", "Modbus", "OpcUa", "Pair", "Http"}) {
    SCOPED_TRACE(section);
    const std::string heading = std::string("# SECTION [") + section + "]";
    size_t begin = reference.find(heading);
    ASSERT_NE(std::string::npos, begin);
    size_t end = reference.find("\n# ", begin + 1);
    const std::string part = reference.substr(begin, end - begin);
    std::set<std::string> keys;
    for (size_t at = part.find("\n**"); at != std::string::npos; at = part.find("\n**", at + 1)) {
      // "**Host**, **Port**" names two keys.
      size_t line_end = part.find('\n', at + 1);
      for (size_t k = part.find("**", at); k < line_end; k = part.find("**", k + 1)) {
        size_t close = part.find("**", k + 2);
        keys.insert(part.substr(k + 2, close - k - 2));
        k = close;
      }
    }
    ASSERT_FALSE(keys.empty());
    const std::vector<std::string> lines = SectionLines(ini, section);
    for (const std::string& key : keys) {
      bool present = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind(key + "=", 0) == 0 || line.rfind(";" + key + "=", 0) == 0;
      });
      EXPECT_TRUE(present) << key;
    }
  }

  // Every template uncommented should read as no such line at all: the defaults.
  std::string uncommented;
  std::istringstream in(ini);
  for (std::string line; std::getline(in, line);) {
    bool template_line = line.size() > 1 && line[0] == ';' &&
                         std::isalpha(static_cast<unsigned char>(line[1])) &&
                         line.find('=') != std::string::npos;
    uncommented += (template_line ? line.substr(1) : line) + "\n";
  }
  TempDir run;
  WriteFile(run.File("tags.csv"), "Ch1.X,1,holding,0,int16,1\n");
  const std::string filled = run.File("filled.ini"), bare = run.File("bare.ini");
  WriteFile(filled, WithLine(uncommented, "TagMap=", "TagMap=tags.csv"));
  WriteFile(bare, "[Modbus]\nTagMap=tags.csv\n");
  // Each backend's settings as a tuple of their fields, so one comparison shows them all.
  auto mqtt_settings = [](const std::string& file) {
    mqtt::MqttConfig c;
    std::string error;
    EXPECT_TRUE(runtime::LoadMqttSettings(file, c, error)) << error;
    return std::make_tuple(c.host, c.port, c.client_id, c.topic_prefix, c.tls, c.ca_file,
                           c.cert_file, c.key_file, c.username, c.password_file, c.keep_alive_s,
                           c.status_max_age.count(), c.host_id, c.connections);
  };
  auto modbus_settings = [](const std::string& file) {
    modbus::ModbusConfig c;
    std::string error;
    EXPECT_TRUE(runtime::ReadModbusSettings(file, c, error)) << error;
    return std::make_tuple(c.host, c.port, c.response_timeout_ms, c.connect_timeout_ms,
                           c.image_max_age_ms, c.heartbeat, c.connections);
  };
  auto pair_settings = [](const std::string& file) {
    runtime::pair::PairSettings c;
    std::string error;
    EXPECT_TRUE(runtime::pair::LoadPairSettings(file, c, error)) << error;
    return std::make_tuple(c.pair_id, c.take_over_after_ms, c.demote_after_ms,
                           runtime::OwnerVariable(file));
  };
  EXPECT_EQ(mqtt_settings(bare), mqtt_settings(filled));
  EXPECT_EQ(modbus_settings(bare), modbus_settings(filled));
  EXPECT_EQ(pair_settings(bare), pair_settings(filled));

  // As shipped, and with the templates filled in, it runs the demonstration.
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"shipped.ini", ini},
                                   {"filled.ini", ReadFile(filled)}}) {
    WriteFile(run.File(name), WithLine(text, "LogfilePath=", "LogfilePath=" + run.path.string()));
    ChildProcess host(package.At("/usr/bin/varkelon-host"),
                      {"--settings", run.File(name), "--station", "M1:1", "--run-for", "4",
                       "--http", "127.0.0.1:0"},
                      run);
    EXPECT_EQ(0, host.Wait(60s)) << name << ": " << host.Err();
    EXPECT_NE(std::string::npos, host.Out().find("[M1_StampInspection_1] indicator: green"))
        << name << ": " << host.Out();
  }
}

TEST(PackageTest, TheInstalledSimulatorsCommissionAStationOnBothRealProtocols) {
  // Given the unpacked package's programs only, as an integrator commissions with them:
  // the host's tag map, varkelon-plc-sim serving it, varkelon-station-sim on a private
  // broker and the host between them should bring the station in order and carry
  // records both ways.
  UnpackedPackage package;
  ASSERT_TRUE(package.ok());
  TempDir run;
  const std::string bin = package.At("/usr/bin/");
  ASSERT_EQ(0, RunTool(bin + "varkelon-host",
                       {"--station", "M1:1", "--write-tag-map", run.File("tags.csv")}));
  test::Broker broker;
  ASSERT_TRUE(broker.Start());
  TempDir plc_dir, station_dir;
  ChildProcess plc(bin + "varkelon-plc-sim",
                   {"--listen", "127.0.0.1:0", "--tag-map", run.File("tags.csv"), "--station",
                    "M1:1", "--send-every", "1"},
                   plc_dir);
  ASSERT_TRUE(plc.WaitForOutput("listening on 127.0.0.1:", 20s)) << plc.Err();
  const std::string out = plc.Out();
  const std::string port =
      out.substr(out.find("127.0.0.1:") + 10,
                 out.find(',', out.find("127.0.0.1:")) - out.find("127.0.0.1:") - 10);
  const std::string ini = run.File("line.ini");
  WriteFile(ini, "[General]\nLogfilePath=" + run.path.string() +
                     "\n[Backends]\nServer=mqtt\nPlc=modbus\n[Mqtt]\nHost=127.0.0.1\nPort=" +
                     broker.Port() + "\n[Modbus]\nPort=" + port + "\nTagMap=tags.csv\n");
  ChildProcess station(
      bin + "varkelon-station-sim",
      {"--settings", ini, "--station", "M1:1", "--interval", "1", "--run-for", "30"}, station_dir);
  ChildProcess host(bin + "varkelon-host",
                    {"--settings", ini, "--station", "M1:1", "--run-for", "8", "--trace"}, run);
  ASSERT_EQ(0, host.Wait(60s)) << host.Err();
  const std::string shown = host.Out();
  EXPECT_NE(std::string::npos, shown.find("[M1_StampInspection_1] indicator: green")) << shown;
  EXPECT_NE(std::string::npos, shown.find("PLC write Ch1.M1_T_bstampin<.mM1_bsi_zustand1> = 3"))
      << shown;
  EXPECT_NE(std::string::npos, shown.find("PLC write Ch1.M1_T_bstampin<.mM1_bsi_datazs1> = {"))
      << shown;
  EXPECT_NE(std::string::npos, shown.find("Server write M1_StampInspection_1\\Data_FromPlc = {"))
      << shown;
  EXPECT_TRUE(station.WaitForOutput("received Data_FromPlc", 10s)) << station.Out();
  station.Signal(SIGTERM);
  plc.Signal(SIGTERM);
  EXPECT_EQ(0, station.Wait(30s)) << station.Err();
  EXPECT_EQ(0, plc.Wait(30s)) << plc.Err();
}

/// Runs a maintainer script of the package with every command it may call replaced
/// by a stub that only writes its command line to a log, so nothing of this machine
/// changes; returns that log (and the script's standard error in `err`).
std::string RunScript(const std::string& script, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment, std::string* err = nullptr) {
  TempDir control, stubs;
  if (RunTool("/usr/bin/dpkg-deb", {"--control", kDeb, control.File("DEBIAN")}) != 0) return "";
  const std::string log = stubs.File("calls.log");
  for (const std::string command :
       {"adduser", "getent", "install", "dpkg-statoverride", "systemctl", "rm", "varkelon-host"}) {
    // getent and "dpkg-statoverride --list" answer as STUB_KNOWN says (0: known), the
    // host as STUB_HOST says.
    const std::string path = stubs.File(command);
    WriteFile(path, "#!/bin/sh\necho \"" + command + " $*\" >> '" + log + "'\n" +
                        (command == "getent" || command == "dpkg-statoverride"
                             ? "case \"$1\" in --update|--remove) exit 0;; esac\n"
                               "exit ${STUB_KNOWN:-2}\n"
                         : command == "varkelon-host" ? "exit ${STUB_HOST:-0}\n"
                                                      : "exit 0\n"));
    fs::permissions(path, fs::perms::owner_all);
  }
  std::vector<std::string> env = {"PATH=" + stubs.path.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"};
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<std::string> argv = {control.File("DEBIAN/") + script};
  argv.insert(argv.end(), args.begin(), args.end());
  TempDir dir;
  ChildProcess child("/bin/sh", argv, dir, env);
  if (child.Wait(120s) != 0) return "script failed: " + child.Err();
  if (err != nullptr) *err = child.Err();
  return ReadFile(log);
}

TEST(PackageTest, MaintainerScriptsMakeTheUserLogsAndPermissionsOnlyWhereThereAreNone) {
  // Given a first installation, the postinst should create the system user, the log
  // folder and the settings' permissions (root:varkelon 0640, for the passwords they may
  // hold); given all three there already (an upgrade), none again; installing into
  // another root (DPKG_ROOT), nothing at all; a purge removes the logs and the
  // permissions' override. Each configure writes the unit's addresses.
  std::string first = RunScript("postinst", {"configure", ""}, {"STUB_KNOWN=2"});
  EXPECT_NE(std::string::npos,
            first.find("adduser --system --group --no-create-home --home /nonexistent --quiet "
                       "varkelon\n"))
      << first;
  EXPECT_NE(std::string::npos, first.find("dpkg-statoverride --update --add root varkelon 0640 "
                                          "/etc/varkelon/DI_Varkelon.ini\n"))
      << first;
  if (!fs::exists("/var/log/varkelon")) {
    EXPECT_NE(std::string::npos,
              first.find("install -d -o varkelon -g varkelon -m 0750 /var/log/varkelon\n"))
        << first;
  }
  std::string upgrade = RunScript("postinst", {"configure", "0.1"}, {"STUB_KNOWN=0"});
  EXPECT_EQ(std::string::npos, upgrade.find("adduser")) << upgrade;
  EXPECT_EQ(std::string::npos, upgrade.find("--add")) << upgrade;
  // The unit's addresses, written at every configure (dpkg-reconfigure takes in changed
  // settings) unless an administrator's own drop-in is there; a host that cannot write
  // them fails no installation.
  const std::string addresses = "/etc/systemd/system/varkelon-host.service.d/addresses.conf";
  if (!fs::exists(addresses)) {
    const std::string written =
        "install -d -m 0755 /etc/systemd/system/varkelon-host.service.d\n"
        "varkelon-host --settings /etc/varkelon/DI_Varkelon.ini --unit-addresses " +
        addresses + "\n";
    EXPECT_NE(std::string::npos, first.find(written)) << first;
    EXPECT_NE(std::string::npos, upgrade.find(written)) << upgrade;
    std::string err;
    std::string failed =
        RunScript("postinst", {"configure", "0.1"}, {"STUB_KNOWN=0", "STUB_HOST=2"}, &err);
    EXPECT_NE(std::string::npos, failed.find(written)) << failed;
    EXPECT_NE(std::string::npos,
              err.find("varkelon: " + addresses +
                       " is left as it was; with the settings mended, dpkg-reconfigure "
                       "varkelon writes it"))
        << err;
  }
  EXPECT_EQ("", RunScript("postinst", {"configure", ""}, {"DPKG_ROOT=/elsewhere"}));
  std::string purge = RunScript("postrm", {"purge"}, {});
  EXPECT_NE(std::string::npos, purge.find("rm -rf /var/log/varkelon\n")) << purge;
  EXPECT_NE(std::string::npos,
            purge.find("dpkg-statoverride --remove /etc/varkelon/DI_Varkelon.ini\n"))
      << purge;
  EXPECT_EQ("", RunScript("postrm", {"remove"}, {"DPKG_ROOT=/elsewhere"}));
}

/// A datagram socket in `dir` that a service's sd_notify writes to, as systemd's is.
class NotifySocket {
 public:
  explicit NotifySocket(const TempDir& dir) : path(dir.File("notify")) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() { ::close(fd_); }

  /// Collects messages until one holds `text`, at most `limit`; true if one did.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (const std::string& m : messages) {
        if (m.find(text) != std::string::npos) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) messages.emplace_back(buffer, static_cast<size_t>(n));
    }
  }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const std::string& m : messages) n += m.find(text) != std::string::npos;
    return n;
  }

  std::string path;
  bool bound = false;
  std::vector<std::string> messages;

 private:
  int fd_ = -1;
};

/// The environment systemd gives the unit's process: nothing of the caller's but the
/// sanitizers' options, the unit's variables, the notify socket, the watchdog, the
/// logs folder and the journal stream.
std::vector<std::string> ServiceEnvironment(const std::vector<std::string>& service) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string name(*e, std::string(*e).find('='));
    if (name.find("SAN_OPTIONS") == std::string::npos) env.push_back(name + "=");
  }
  env.insert(env.end(), {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                         "LANG=C.UTF-8", "INVOCATION_ID=0123456789abcdef0123456789abcdef"});
  env.insert(env.end(), service.begin(), service.end());
  return env;
}

/// The unit's ExecStart, its paths moved into the scratch root and `etc`.
std::vector<std::string> UnitCommandLine(const UnpackedPackage& package, const std::string& etc) {
  std::istringstream unit(ReadFile(package.At("/usr/lib/systemd/system/varkelon-host.service")));
  std::string line, exec;
  while (std::getline(unit, line)) {
    if (line.rfind("ExecStart=", 0) == 0) exec = line.substr(10);
  }
  std::vector<std::string> words;
  std::istringstream split(exec);
  for (std::string word; split >> word;) {
    if (word.rfind("/etc/varkelon/", 0) == 0) {
      word = etc + word.substr(13);
    } else if (word.rfind("/usr/", 0) == 0) {
      word = package.At(word);
    }
    words.push_back(word);
  }
  return words;
}

TEST(ServiceUnitTest, TheUnitsCommandLineTellsReadyWatchdogAndStoppingAndLogsToTheJournal) {
  // Given the unit's command line run as systemd runs it (its environment, the
  // installed settings and panel file, a notify socket, a 1 s watchdog, one journal
  // stream for both outputs), the host should send READY=1 once both stations were
  // initialised, WATCHDOG=1 about every half second, answer /health over HTTP, and
  // send STOPPING=1 on SIGTERM before it exits 0; every output line carries its
  // priority. A settings fault should give one "err" line, exit 2 and no READY.
  UnpackedPackage package;
  ASSERT_TRUE(package.ok());
  TempDir etc, logs, run;
  fs::copy(package.At("/etc/varkelon"), etc.path, fs::copy_options::recursive);
  // What an administrator of this scratch machine would set: the log folder, a port
  // of its own.
  std::string ini = ReadFile(etc.File("DI_Varkelon.ini"));
  ini = WithLine(ini, "LogfilePath=", "LogfilePath=" + logs.path.string());
  ini = WithLine(ini, "Listen=", "Listen=127.0.0.1:0");
  WriteFile(etc.File("DI_Varkelon.ini"), ini);
  std::vector<std::string> command = UnitCommandLine(package, etc.path.string());
  ASSERT_GE(command.size(), 5u);
  EXPECT_EQ(package.At("/usr/bin/varkelon-host"), command[0]);
  // --no-comm-lines: a line with every record would fill the journal.
  EXPECT_EQ((std::vector<std::string>{"--settings", etc.File("DI_Varkelon.ini"), "--panel",
                                      etc.File("stations"), "--no-comm-lines"}),
            std::vector<std::string>(command.begin() + 1, command.end()));

  NotifySocket notify(run);
  ASSERT_TRUE(notify.bound) << notify.path;
  WriteFile(run.File("stdout.txt"), "");
  struct stat st {};
  ASSERT_EQ(0, ::stat(run.File("stdout.txt").c_str(), &st));
  const std::string journal = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::vector<std::string> environment =
      ServiceEnvironment({"NOTIFY_SOCKET=" + notify.path, "WATCHDOG_USEC=1000000",
                          "JOURNAL_STREAM=" + journal, "LOGS_DIRECTORY=" + logs.path.string()});
  ChildProcess host(command[0], std::vector<std::string>(command.begin() + 1, command.end()), run,
                    environment, true);
  ASSERT_TRUE(host.started());

  ASSERT_TRUE(notify.WaitFor("READY=1", 60s)) << host.Out();
  const std::string at_ready = host.Out();
  for (const char* station : {"M1_StampInspection_1", "M1_StampInspection_2"}) {
    EXPECT_NE(std::string::npos,
              at_ready.find(std::string("<6>[") + station + "] indicator: black"))
        << at_ready;
  }
  EXPECT_NE(std::string::npos, notify.messages.back().find("STATUS=2 stations running"));
  ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", 5s));
  // Every half second when the machine is idle; a loaded machine may delay a beat, so
  // the test waits for the repeats instead of counting them in a fixed time.
  const auto watchdog_deadline = std::chrono::steady_clock::now() + 10s;
  while (notify.Count("WATCHDOG=1") < 3 && std::chrono::steady_clock::now() < watchdog_deadline) {
    notify.WaitFor("never sent", 200ms);
  }
  EXPECT_GE(notify.Count("WATCHDOG=1"), 3u);
  EXPECT_EQ(0u, notify.Count("STOPPING=1"));

  std::string out = host.Out();
  EXPECT_EQ(std::string::npos, out.find("] comm: ")) << out;
  size_t at = out.find("<6>HTTP: http://");
  ASSERT_NE(std::string::npos, at) << out;
  const std::string url = out.substr(at + 9, out.find(' ', at + 9) - at - 9);
  std::string code;
  for (int i = 0; i < 150 && code != "200"; ++i) {
    TempDir curl_dir;
    ChildProcess curl("/usr/bin/curl",
                      {"--silent", "--max-time", "5", "--output", "/dev/null", "--write-out",
                       "%{http_code}", url + "health"},
                      curl_dir);
    curl.Wait(20s);
    code = curl.Out();
    if (code != "200") std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ("200", code);

  host.Signal(SIGTERM);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 30s));
  EXPECT_EQ(0, host.Wait(30s)) << host.Out();
  std::istringstream lines(host.Out());
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.rfind("<6>", 0) == 0 || line.rfind("<4>", 0) == 0 || line.rfind("<3>", 0) == 0)
        << line;
  }
  EXPECT_TRUE(fs::exists(logs.File("Varkelon-M1_1.log")));

  WriteFile(etc.File("DI_Varkelon.ini"), WithLine(ini, "Server=", "Server=bogus"));
  TempDir failing_run;
  NotifySocket failing_notify(failing_run);
  WriteFile(failing_run.File("stdout.txt"), "");
  ASSERT_EQ(0, ::stat(failing_run.File("stdout.txt").c_str(), &st));
  ChildProcess failing(command[0], std::vector<std::string>(command.begin() + 1, command.end()),
                       failing_run,
                       ServiceEnvironment({"NOTIFY_SOCKET=" + failing_notify.path,
                                           "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                                               std::to_string(st.st_ino)}),
                       true);
  EXPECT_EQ(2, failing.Wait(30s));
  EXPECT_EQ(0u, failing.Out().find("<3>varkelon-host: unknown server backend 'bogus'"))
      << failing.Out();
  EXPECT_FALSE(failing_notify.WaitFor("READY=1", 100ms));
}

/// systemd's exposure score of the installed unit (`root` holds it and its drop-ins) as
/// `systemd-analyze security --offline=true` gives it; -1 when there is none. Its whole
/// output goes to `out`, what it said of the unit's lines to `complaints`.
double ExposureScore(const std::string& root, std::string& out, std::string& complaints) {
  TempDir dir;
  ChildProcess analyze("/usr/bin/systemd-analyze",
                       {"security", "--offline=true", "--root=" + root, "varkelon-host.service"},
                       dir);
  analyze.Wait(120s);
  out = analyze.Out();
  complaints = analyze.Err();
  const std::string overall = "Overall exposure level for varkelon-host.service: ";
  const size_t at = out.find(overall);
  if (at == std::string::npos) return -1;
  return std::strtod(out.c_str() + at + overall.size(), nullptr);
}

TEST(ServiceUnitTest, TheUnitsExposureIsAtMostTwoAloneAndWithTheAddressesItsHostWrites) {
  // Given the installed unit, systemd's own measure of its exposure should be at most
  // 2.0, its lines read without a complaint; so should it be with the drop-in the
  // installed host writes for settings whose broker, PLC and HTTP clients are on the
  // network, which allows exactly those beside loopback.
  UnpackedPackage package;
  ASSERT_TRUE(package.ok());
  std::string out, complaints;
  double alone = ExposureScore(package.root.path.string(), out, complaints);
  EXPECT_GE(alone, 0.0) << out << complaints;
  EXPECT_LE(alone, 2.0) << out;
  EXPECT_EQ("", complaints);
  EXPECT_NE(std::string::npos, out.find("only localhost entries")) << out;

  const std::string ini = package.At("/etc/varkelon/DI_Varkelon.ini");
  std::string settings = ReadFile(ini);
  settings = WithLine(settings, "Server=", "Server=mqtt");
  settings = WithLine(settings, "Plc=", "Plc=modbus");
  settings = WithLine(settings, ";Host=localhost", "Host=192.0.2.10");
  settings = WithLine(settings, ";Host=127.0.0.1", "Host=2001:db8::20");
  settings = WithLine(settings, "Listen=", "Listen=0.0.0.0:9464");
  settings = WithLine(settings, ";Clients=", "Clients=10.1.2.0/24");
  WriteFile(ini, settings);
  const std::string folder = package.At("/etc/systemd/system/varkelon-host.service.d");
  fs::create_directories(folder);
  ASSERT_EQ(0, RunTool(package.At("/usr/bin/varkelon-host"),
                       {"--settings", ini, "--unit-addresses", folder + "/addresses.conf"}));
  std::string allowed;
  std::istringstream lines(ReadFile(folder + "/addresses.conf"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("IPAddressAllow=", 0) == 0) allowed += line + "\n";
  }
  EXPECT_EQ("IPAddressAllow=192.0.2.10\nIPAddressAllow=2001:db8::20\nIPAddressAllow=10.1.2.0/24\n",
            allowed);
  double with_addresses = ExposureScore(package.root.path.string(), out, complaints);
  EXPECT_GE(with_addresses, 0.0) << out << complaints;
  EXPECT_LE(with_addresses, 2.0) << out;
  EXPECT_EQ("", complaints);
  EXPECT_NE(std::string::npos, out.find("non-localhost entries")) << out;
}

}  // namespace
}  // namespace vk
