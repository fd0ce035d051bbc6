// `make run` as a newcomer types it: the build's progress in a few lines, the whole
// output in a log, its end shown when the build fails. Run against a stand-in for
// cmake and the host, so nothing here builds for real.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "test.h"

namespace vk {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

int Lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST(MakeRunTest, TheBuildSaysWhatItDoesInAFewLines) {
  // Given a build that prints 250 lines, `make run` and the run targets on the real
  // protocols should show a few lines and then the program; given one that fails, the
  // end of its output and where the rest is.
  const std::string source =
      std::filesystem::path(VARKELON_TEST_DATA).parent_path().parent_path().string();
  static const struct {
    const char* target;
    bool fails;
    int most_lines;
    const char* says;
  } cases[] = {
      {"run", false, 3, "the host ran"},
      {"run", true, 30, "The build failed; its whole output is in"},
      {"run-modbus", false, 6, "the host ran"},
      {"run-modbus", true, 30, "The build failed; its whole output is in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.fails ? ", a failing build" : ", a build that works"));
    TempDir dir;
    const std::string build = dir.File("build");
    std::filesystem::create_directories(build + "/bin");
    WriteScript(dir.File("cmake"),
                "if [ \"$1\" = --build ]; then\n"
                "  i=0; while [ $i -lt 250 ]; do echo \"[ $i%] Building CXX object x$i.o\"; "
                "i=$((i+1)); done\n"
                "  exit " +
                    std::string(c.fails ? "1" : "0") +
                    "\n"
                    "fi\n"
                    "i=0; while [ $i -lt 30 ]; do echo \"-- configuring $i\"; i=$((i+1)); done\n"
                    "touch \"" +
                    build + "/CMakeCache.txt\"\n");
    // The host writes a tag map when asked; the PLC simulator says where it listens and
    // waits to be stopped, as the real ones do.
    WriteScript(build + "/bin/varkelon-host",
                "if [ \"$1\" = --write-tag-map ]; then touch \"$2\"; exit 0; fi\n"
                "echo \"the host ran $*\"\n");
    WriteScript(build + "/bin/varkelon-plc-sim",
                "echo 'varkelon-plc-sim: listening on 127.0.0.1:1502, 18 variables'\n"
                "exec sleep 30\n");
    test::ChildProcess make("/usr/bin/make",
                            {"--no-print-directory", "-C", source, c.target, "BUILD=" + build,
                             "CMAKE=" + dir.File("cmake"), "DEPS=true", "ARGS=--run-for 1"},
                            dir, {"DISPLAY=", "WAYLAND_DISPLAY=", "MAKEFLAGS=", "MFLAGS="});
    ASSERT_TRUE(make.started());
    int code = make.Wait(std::chrono::seconds(60));
    const std::string out = make.Out() + make.Err();
    EXPECT_EQ(code == 0, !c.fails) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_LE(Lines(out), c.most_lines) << out;
    EXPECT_NE(ReadFile(build + "/build.log").find("x249.o"), std::string::npos)
        << "the whole output is kept";
    if (!c.fails) {
      EXPECT_NE(out.find("the host ran "), std::string::npos) << out;
      EXPECT_NE(out.find("--run-for 1"), std::string::npos) << out;
    }
  }
}

TEST(MakeRunTest, InstallingThePackagesTakesALineAndKeepsAptsOutputInALog) {
  // Given missing packages and an apt that prints 2,000 lines, the install step should
  // say in a line what it installs and keep apt's output in its log, open62541 too (the
  // registry has it here, as on Debian 13); when apt fails, show the end of it and where
  // the rest is; not as root, print the command to run.
  const std::string script =
      std::filesystem::path(VARKELON_TEST_DATA).parent_path().parent_path().string() +
      "/tools/ensure-packages.sh";
  static const struct {
    const char* uid;
    int apt_exit;
    int exit_code;
    int most_lines;
    const char* says;
  } cases[] = {
      {"0", 0, 0, 4, "Installing open62541 (libopen62541-1.4-dev; "},
      {"0", 100, 1, 30, "Installing the Debian packages failed; apt's whole output is in "},
      {"1000", 0, 1, 3, "sudo apt-get update && sudo apt-get install -y cmake make "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("uid ") + c.uid + ", apt exits " + std::to_string(c.apt_exit));
    TempDir dir;
    const std::string stubs = dir.File("stubs");
    std::filesystem::create_directories(stubs);
    WriteScript(stubs + "/dpkg-query", "exit 1\n");  // nothing is installed
    WriteScript(stubs + "/id", std::string("echo ") + c.uid + "\n");
    WriteScript(stubs + "/apt-cache", "echo '  Candidate: 1.4.11.1-1'\n");
    WriteScript(stubs + "/apt-get",
                "i=0; while [ $i -lt 1000 ]; do echo \"apt $* line $i\"; i=$((i+1)); done\n"
                "exit " +
                    std::to_string(c.apt_exit) + "\n");
    const std::string log = dir.File("build/packages.log");
    test::ChildProcess install("/bin/bash", {script, "--log", log, "debootstrap"}, dir,
                               {"PATH=" + stubs + ":/usr/bin:/bin"});
    ASSERT_TRUE(install.started());
    EXPECT_EQ(c.exit_code, install.Wait(std::chrono::seconds(60)));
    const std::string out = install.Out() + install.Err();
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_LE(Lines(out), c.most_lines) << out;
    EXPECT_NE(out.find(" debootstrap"), std::string::npos) << "a package named by the caller";
    if (c.uid == std::string("0")) {
      EXPECT_NE(out.find(log), std::string::npos) << out;
      const std::string kept = ReadFile(log);
      EXPECT_NE(kept.find("apt update -q line 999"), std::string::npos) << "the whole output";
      EXPECT_EQ(c.apt_exit == 0, kept.find("line 999") != kept.rfind("line 999"))
          << "apt installs only after its update worked";
    } else {
      EXPECT_FALSE(std::filesystem::exists(log));
    }
  }
}

}  // namespace
}  // namespace vk
