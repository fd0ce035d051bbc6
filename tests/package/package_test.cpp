// The Debian package as an administrator gets it: built once from this build tree (the
// package_build fixture), unpacked or installed into a scratch root, and its programs
// and unit run from there.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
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
  for (const char* dependency : {"adduser", "libqt6httpserver6", "libsystemd0", "libqt6core6"}) {
    EXPECT_NE(std::string::npos, fields.find(dependency)) << dependency << "\n" << fields;
  }
  std::string listing;
  ASSERT_EQ(0, RunTool("/usr/bin/dpkg-deb", {"--contents", kDeb}, &listing));
  static const char* const kPaths[] = {
      "./usr/bin/varkelon-host",
      "./usr/bin/varkelon-panel",
      "./usr/lib/varkelon/DI_Varkelon.so",
      "./usr/lib/varkelon/lang/de.lang",
      "./usr/lib/varkelon/lang/en.lang",
      "./usr/lib/systemd/system/varkelon-host.service",
      "./etc/varkelon/DI_Varkelon.ini",
      "./etc/varkelon/stations",
      "./usr/share/doc/varkelon/README.md",
      "./usr/share/doc/varkelon/stations.example",
      "./usr/share/doc/varkelon/status-page.png",
      "./usr/share/man/man1/varkelon-host.1.gz",
      "./usr/share/man/man1/varkelon-panel.1.gz",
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

TEST(PackageTest, ManualPagesListEveryOptionOfTheirProgramAndTheSettings) {
  // Given the installed manual pages, each program's page should name every option its
  // --help lists, and varkelon(5) every section of the settings.
  UnpackedPackage package;
  ASSERT_TRUE(package.ok());
  for (const char* program : {"varkelon-host", "varkelon-panel"}) {
    std::string help, page;
    ASSERT_EQ(0, RunTool(package.At(std::string("/usr/bin/") + program), {"--help"}, &help));
    ASSERT_EQ(0,
              RunTool("/bin/gzip",
                      {"-dc", package.At(std::string("/usr/share/man/man1/") + program + ".1.gz")},
                      &page));
    std::set<std::string> options;
    for (size_t at = help.find("\n  --"); at != std::string::npos;
         at = help.find("\n  --", at + 1)) {
      options.insert(help.substr(at + 5, help.find_first_of(" \n", at + 5) - at - 5));
    }
    EXPECT_EQ(1u, options.count("settings")) << help;
    EXPECT_EQ(1u, options.count("version")) << help;
    for (const std::string& option : options) {
      std::string troff = "\\-\\-";  // a manual page writes each '-' as "\-"
      for (char c : option) troff += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(std::string::npos, page.find(troff)) << program << " --" << option;
    }
    EXPECT_NE(std::string::npos, page.find("VARKELON_SETTINGS")) << program;
  }
  std::string settings;
  ASSERT_EQ(
      0, RunTool("/bin/gzip", {"-dc", package.At("/usr/share/man/man5/varkelon.5.gz")}, &settings));
  for (const char* part : {"[General]", "LogfilePath", "[Panel]", "[Backends]", "[Mqtt]",
                           "[Modbus]", "[Http]", "Listen", "/etc/varkelon/DI_Varkelon.ini"}) {
    EXPECT_NE(std::string::npos, settings.find(part)) << part;
  }
}

/// Runs a maintainer script of the package with every command it may call replaced
/// by a stub that only writes its command line to a log, so nothing of this machine
/// changes; returns that log.
std::string RunScript(const std::string& script, const std::vector<std::string>& args,
                      const std::vector<std::string>& environment) {
  TempDir control, stubs;
  if (RunTool("/usr/bin/dpkg-deb", {"--control", kDeb, control.File("DEBIAN")}) != 0) return "";
  const std::string log = stubs.File("calls.log");
  for (const char* command :
       {"adduser", "getent", "install", "dpkg-statoverride", "systemctl", "rm"}) {
    // getent and "dpkg-statoverride --list" answer as STUB_KNOWN says (0: known).
    const std::string path = stubs.File(command);
    WriteFile(path,
              std::string("#!/bin/sh\necho \"") + command + " $*\" >> '" + log + "'\n" +
                  (std::string(command) == "getent" || std::string(command) == "dpkg-statoverride"
                       ? "case \"$1\" in --update|--remove) exit 0;; esac\n"
                         "exit ${STUB_KNOWN:-2}\n"
                       : "exit 0\n"));
    fs::permissions(path, fs::perms::owner_all);
  }
  std::vector<std::string> env = {"PATH=" + stubs.path.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"};
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<std::string> argv = {control.File("DEBIAN/") + script};
  argv.insert(argv.end(), args.begin(), args.end());
  if (RunTool("/bin/sh", argv, nullptr, env) != 0) return "script failed";
  return ReadFile(log);
}

TEST(PackageTest, MaintainerScriptsMakeTheUserLogsAndPermissionsOnlyWhereThereAreNone) {
  // Given a first installation, the postinst should create the system user, the log
  // folder and the settings' permissions (root:varkelon 0640, for the passwords they may
  // hold); given all three there already (an upgrade), none again; installing into
  // another root (DPKG_ROOT), nothing at all; a purge removes the logs and the
  // permissions' override.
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
  EXPECT_EQ((std::vector<std::string>{"--settings", etc.File("DI_Varkelon.ini"), "--panel",
                                      etc.File("stations")}),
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
  notify.WaitFor("never sent", 1500ms);
  EXPECT_GE(notify.Count("WATCHDOG=1"), 3u);
  EXPECT_EQ(0u, notify.Count("STOPPING=1"));

  std::string out = host.Out();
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

}  // namespace
}  // namespace vk
