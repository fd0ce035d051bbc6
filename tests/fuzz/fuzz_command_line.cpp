// The hosts' command line on any arguments: a message, or options that hold together. The
// input is a command line as /proc/PID/cmdline holds it, every word ended by a NUL, the
// program first (a name ending in "panel" is the panel). The scratch folder holds a panel
// file and a settings file, so relative names reach the file readers.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "program/host_options.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vk::fuzz::Write(vk::fuzz::ScratchFile("panel.txt"), "# line 1\nM1:1\nM1:2:1\n");
  vk::fuzz::Write(vk::fuzz::ScratchFile("DI_Varkelon.ini"), "[General]\r\nLogfileLevel=3\r\n");
  if (::chdir(vk::fuzz::Scratch().c_str()) != 0) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty()) words.push_back(current);
  if (words.empty()) return 0;
  const std::string& program = words.front();
  const bool panel = program.size() >= 5 && program.compare(program.size() - 5, 5, "panel") == 0;
  const auto kind = panel ? vk::program::HostKind::Panel : vk::program::HostKind::Headless;
  const std::vector<std::string> args(words.begin() + 1, words.end());
  vk::program::HostOptions options;
  std::string error;
  if (!vk::program::ParseCommandLine(args, options, error, kind)) {
    vk::fuzz::Check(!error.empty(), "a refused command line gives a message");
    vk::fuzz::Check(error.size() < 1000, "a message stays short, whatever the input");
    return 0;
  }
  vk::fuzz::Check(options.screenshot.empty() || options.run_for.has_value(),
                  "a screenshot comes with --run-for");
  vk::fuzz::Check(kind == vk::program::HostKind::Panel || options.screenshot.empty(),
                  "only the panel takes a screenshot");
  vk::fuzz::Check(!options.run_for || *options.run_for > 0, "--run-for is above 0");
  vk::fuzz::Check(!vk::program::UsageText("host", kind).empty(), "usage");
  return 0;
}
