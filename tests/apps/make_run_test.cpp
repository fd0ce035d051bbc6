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
  // Given a build that prints 250 lines, `make run` should show a few lines and then
  // the program; given one that fails, the end of its output and where the rest is.
  const std::string source =
      std::filesystem::path(VARKELON_TEST_DATA).parent_path().parent_path().string();
  static const struct {
    bool fails;
    int most_lines;
    const char* says;
  } cases[] = {
      {false, 3, "the host ran"},
      {true, 30, "The build failed; its whole output is in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fails ? "a failing build" : "a build that works");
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
    WriteScript(build + "/bin/varkelon-host", "echo \"the host ran $*\"\n");
    test::ChildProcess make("/usr/bin/make",
                            {"--no-print-directory", "-C", source, "run", "BUILD=" + build,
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
      EXPECT_NE(out.find("the host ran --run-for 1"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace vk
