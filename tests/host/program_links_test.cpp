// What each program links: only the libraries of what it does.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "test.h"

namespace vk {
namespace {

using test::TempDir;

/// The libraries a program names itself (its ELF NEEDED entries, as readelf shows
/// them); what those libraries need in turn is theirs, not the program's.
std::set<std::string> Needed(const std::string& program) {
  TempDir dir;
  test::ChildProcess readelf("/usr/bin/readelf", {"--dynamic", "--wide", program}, dir);
  EXPECT_TRUE(readelf.started());
  EXPECT_EQ(0, readelf.Wait(std::chrono::seconds(30))) << readelf.Err();
  std::set<std::string> needed;
  std::istringstream lines(readelf.Out());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    size_t open = line.find('[');
    size_t close = line.find(']', open);
    if (open != std::string::npos && close != std::string::npos) {
      needed.insert(line.substr(open + 1, close - open - 1));
    }
  }
  return needed;
}

bool Links(const std::set<std::string>& needed, const std::string& library) {
  for (const std::string& n : needed) {
    if (n.rfind(library + ".so", 0) == 0) return true;
  }
  return false;
}

TEST(ProgramLinksTest, EachProgramLinksOnlyWhatItUses) {
  // Given the five programs, each should name the libraries of its own work and not
  // the others': systemd only in the headless host (and the plant page), the HTTP
  // server in those two, Qt Widgets only in the panel, libmodbus not in the MQTT
  // station simulator nor the plant page, no Qt nor MQTT in the PLC simulator.
  const struct {
    const char* program;
    std::vector<std::string> links, not_links;
  } cases[] = {
      {"varkelon-host",
       {"libsystemd", "libQt6HttpServer", "libmosquitto", "libmodbus", "DI_Varkelon"},
       {"libQt6Widgets", "libQt6Gui"}},
      {"varkelon-panel",
       {"libQt6Widgets", "libmosquitto", "libmodbus", "DI_Varkelon"},
       {"libsystemd", "libQt6HttpServer", "libQt6Network"}},
      {"varkelon-station-sim",
       {"libmosquitto", "libQt6Core", "DI_Varkelon"},
       {"libmodbus", "libsystemd", "libQt6Widgets", "libQt6Gui", "libQt6HttpServer"}},
      {"varkelon-plc-sim",
       {"libmodbus", "DI_Varkelon"},
       {"libmosquitto", "libQt6Core", "libsystemd"}},
      {"varkelon-plant",
       {"libmosquitto", "libQt6HttpServer", "DI_Varkelon"},
       {"libmodbus", "libQt6Widgets", "libQt6Gui"}},
  };
  for (const auto& c : cases) {
    const std::set<std::string> needed = Needed(VARKELON_BIN_DIR "/" + std::string(c.program));
    for (const std::string& library : c.links) {
      EXPECT_TRUE(Links(needed, library)) << c.program << " " << library;
    }
    for (const std::string& library : c.not_links) {
      EXPECT_FALSE(Links(needed, library)) << c.program << " " << library;
    }
  }
}

}  // namespace
}  // namespace vk
