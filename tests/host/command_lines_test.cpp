// The command lines of all four programs, run as programs: one set of rules for each.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "test.h"

namespace vk {
namespace {

using test::TempDir;

const std::string kBin = VARKELON_BIN_DIR "/";

TEST(CommandLinesTest, EveryProgramRefusesARepeatedOptionAndQuotesWhatItEchoes) {
  // Given an option that may be given once given twice, or a value or name with a
  // terminal's escape sequence, every program should start nothing: one line on
  // standard error naming the fault, the echoed text quoted with the escape shown as
  // '?', nothing on standard output, exit code 2.
  const std::string escape = "\x1b[31m";
  const struct {
    const char* program;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"varkelon-host", {"--run-for", "5", "--run-for", "7"}, "option --run-for is given twice"},
      {"varkelon-host", {"--trace", "--trace"}, "option --trace is given twice"},
      {"varkelon-host", {"--run-for=" + escape}, "not '?[31m'"},
      {"varkelon-panel", {"--run-for", "5", "--run-for=7"}, "option --run-for is given twice"},
      {"varkelon-panel", {"--bogus" + escape}, "unknown option '--bogus?[31m'"},
      {"varkelon-plc-sim",
       {"--send-every", "1", "--send-every", "2"},
       "option --send-every is given twice"},
      {"varkelon-plc-sim", {"--heartbeat", "--heartbeat"}, "option --heartbeat is given twice"},
      {"varkelon-plc-sim", {"--listen", escape}, "not '?[31m'"},
      {"varkelon-station-sim",
       {"--run-for", "5", "--run-for", "7"},
       "option --run-for is given twice"},
      {"varkelon-station-sim",
       {"--interval", "1", "--interval=2"},
       "option --interval is given twice"},
      {"varkelon-station-sim",
       {"--interval", escape},
       "option --interval takes a number of seconds from 0.05, not '?[31m'"},
      {"varkelon-station-sim", {"--station", "M" + escape}, "malformed station 'M?[31m'"},
      {"varkelon-station-sim", {"--help=1"}, "option --help takes no value"},
      {"varkelon-station-sim",
       {"--status", "1:2"},
       "option --status takes an integer from -32768 to 32767, not '1:2'"},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.program) + " " + c.message;
    TempDir dir;
    test::ChildProcess program(kBin + c.program, c.args, dir, {"QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(program.started()) << label;
    EXPECT_EQ(2, program.Wait(std::chrono::seconds(30))) << label;
    const std::string err = program.Err();
    EXPECT_NE(std::string::npos, err.find(c.message)) << label << ": " << err;
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << label << ": " << err;
    EXPECT_EQ(std::string::npos, err.find('\x1b')) << label;
    EXPECT_EQ("", program.Out()) << label;
  }
}

}  // namespace
}  // namespace vk
