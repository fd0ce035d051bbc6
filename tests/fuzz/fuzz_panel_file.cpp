// The panel file reader on any content: a message naming the file, or stations whose
// designations can safely become part of file and variable names.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "stations/stations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = vk::fuzz::ScratchFile("panel.txt");
  vk::fuzz::Write(file, std::string(reinterpret_cast<const char*>(data), size));
  std::vector<vk::stations::StationOption> stations;
  std::string error;
  if (!vk::stations::ReadPanelFile(file, stations, error)) {
    vk::fuzz::Check(!error.empty() && stations.empty(), "a refused file gives a message only");
    return 0;
  }
  vk::fuzz::Check(!stations.empty(), "a read file holds a station");
  for (const vk::stations::StationOption& s : stations) {
    vk::fuzz::Check(!s.designation.empty(), "designations are not empty");
    for (char c : s.designation) {
      const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
      vk::fuzz::Check(safe, "designations hold only safe characters");
    }
  }
  return 0;
}
