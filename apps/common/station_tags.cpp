/*
 * Turns a list of stations into a Modbus tag map and writes it as text. StationTagMap collects
 * each station's variable names and has them laid out as rows; WriteStationTagMap formats these in
 * memory before it opens the target, so a layout that fails leaves no file behind. A file that
 * could not be written in full is removed again.
 */
#include "common/station_tags.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix_file.h"
#include "platform/sim/sim_process.h"

namespace vk::host {

bool StationTagMap(const std::vector<StationOption>& stations, std::vector<modbus::TagRow>& rows,
                   std::string& error) {
  std::vector<modbus::StationTags> tags;
  tags.reserve(stations.size());
  for (const StationOption& s : stations) {
    sim::StationVariables v = sim::StationVariables::For(s.designation, s.number);
    modbus::StationTags t;
    t.scalars = {v.status, v.data_zsauf, v.data_vsauf, v.hand_zsauf, v.hand_vsauf};
    // With the lengths of 50 and 10 given in the header, a station has 5 + 2*50 + 2*10 = 125
    // values.
    t.arrays = {{v.data_zs, sim::kDataLength},
                {v.data_vs, sim::kDataLength},
                {v.hand_zs, sim::kHandLength},
                {v.hand_vs, sim::kHandLength}};
    tags.push_back(std::move(t));
  }
  return modbus::LayOutStations(tags, 1, rows, error);
}

bool WriteStationTagMap(const std::vector<StationOption>& stations, const std::string& path,
                        const std::string& program, std::string& error) {
  std::vector<modbus::TagRow> rows;
  if (!StationTagMap(stations, rows, error)) return false;
  std::string text = "# Tag map written by " + program + " for the stations";
  for (const StationOption& s : stations) {
    text += " " + s.designation + ":" + std::to_string(s.number);
  }
  text += "\n# Each station's scalars lie in one run from address 0, its arrays after them.\n";
  text += modbus::FormatTagMap(rows);
  // Tested before any open, so a file of that name has to be given as "./-".
  if (path == "-") {
    // The flush brings a buffered write error out here, while it can still be reported.
    if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) == EOF) {
      error = std::string("cannot write the tag map to standard output: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  // O_EXCL: a map that is there already stays as it is.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno == EEXIST ? "the tag map '" + path + "' exists already; it is not overwritten"
                            : "cannot write the tag map '" + path + "': " + std::strerror(errno);
    return false;
  }
  if (!WriteAll(fd, text)) {
    error = "cannot write the tag map '" + path + "': " + std::strerror(errno);
    close(fd);
    // O_EXCL made sure that this call created the file, so no older map is deleted.
    unlink(path.c_str());
    return false;
  }
  // Some file systems report a failed write only on close, so success waits for it.
  if (close(fd) != 0) {
    error = "cannot write the tag map '" + path + "': " + std::strerror(errno);
    unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace vk::host
