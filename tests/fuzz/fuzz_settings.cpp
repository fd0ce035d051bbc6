// The settings reader and writer on any file content (the input is the file): reads never
// fail, and a write changes only its one entry: it reads back as written and every other
// entry the system reads stays as it was. The input's size chooses the entry written.

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/settings.h"

namespace {

struct Entry {
  const char* section;
  const char* key;
};

// The entries the system reads, and two that no one uses.
const Entry kEntries[] = {
    {"General", "LogfilePath"},
    {"General", "LogfileSize"},
    {"General", "LogfileLevel"},
    {"General", "TimerNewConnection"},
    {"General", "TimerTestConnection"},
    {"General", "TimerTimeOut"},
    {"General", "Editor"},
    {"Panel", "Language"},
    {"Backends", "Server"},
    {"Backends", "Plc"},
    {"general", "a"},
    {"Other", "LogfileLevel"},
};

std::vector<std::string> ReadAll(const std::string& file) {
  std::vector<std::string> values;
  for (const Entry& e : kEntries) {
    std::string out;
    const int32_t n = vk::profile::GetString(e.section, e.key, "<none>", out, 255, file);
    vk::fuzz::Check(n == static_cast<int32_t>(out.size()) && n <= 254, "GetString's count");
    values.push_back(out);
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = vk::fuzz::ScratchFile("DI_Varkelon.ini");
  const size_t which = size % std::size(kEntries);
  const Entry& e = kEntries[which];
  vk::fuzz::Write(file, std::string(reinterpret_cast<const char*>(data), size));

  const std::vector<std::string> before = ReadAll(file);
  vk::LoadIniInteger("General", "LogfileSize", file, false);
  vk::profile::GetInt(e.section, e.key, -1, file);
  vk::LoadIniString("General", "LogfilePath", file, false);

  const std::string value = "v" + std::to_string(size);
  if (!vk::profile::WriteString(e.section, e.key, value, file)) return 0;
  std::vector<std::string> after = ReadAll(file);
  std::vector<std::string> expected = before;
  expected[which] = value;
  for (size_t i = 0; i < std::size(kEntries); ++i) {
    // The same entry under another spelling of its names is the one written.
    if (i != which && std::string(kEntries[i].key).size() == std::string(e.key).size() &&
        strcasecmp(kEntries[i].section, e.section) == 0 &&
        strcasecmp(kEntries[i].key, e.key) == 0) {
      expected[i] = expected[which];
    }
  }
  vk::fuzz::Check(after == expected, "a write changed another entry or did not read back");
  vk::fuzz::Check(vk::profile::GetInt(e.section, e.key, -7, file) == 0, "a text reads as 0");
  return 0;
}
