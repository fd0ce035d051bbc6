#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/station_names.h"

namespace vk::stations {

// The station list of a host: the stations it runs, as --station and panel files give
// them, and how it names them. The names of a station's variables follow the rule of
// platform/station_names.h (StationNames), which Init names them by.

/// One station of the panel: what a host passes to its Stamp's Init.
struct StationOption {
  std::string designation;  // the machine designation, e.g. "M1"
  int16_t number = 0;       // the station number
  int16_t machine = 0;      // the current machine number (stored by the control only)

  bool operator==(const StationOption&) const = default;
};

/// The lengths --data-length and --hand-length take: at least what the control takes
/// as a record (50 and 10 elements), at most what lets a station fit one Modbus unit.
inline constexpr int kMinDataLength = 50;
inline constexpr int kMinHandLength = 10;
inline constexpr int kMaxArrayLength = 16000;

/// Parses "DESIGNATION:NUMBER[:MACHINE]". The designation is not empty and holds
/// only letters, digits, '_', '-' and '.' (it becomes part of file and variable
/// names); NUMBER and MACHINE are 16-bit signed integers; blanks around a field are
/// ignored. False with a message in `error`.
bool ParseStation(const std::string& text, StationOption& out, std::string& error);

/// Reads a panel file (docs/panel-file.md): one station a line in the form of
/// ParseStation, '#' starts a comment, blank lines are allowed. False with a message
/// naming the file and line when it cannot be read, is UTF-16 text, a line is
/// malformed, or it holds no station. `lines`, when given, gets each station's line
/// number.
bool ReadPanelFile(const std::string& path, std::vector<StationOption>& out, std::string& error,
                   std::vector<int>* lines = nullptr);

/// A file that exists, is a regular file and opens for reading; else false with a
/// message naming it as `what` ("cannot read the panel file '...': no such file").
bool ReadableFile(const std::string& path, const std::string& what, std::string& error);

/// "M1:1": how the panel, the alarm list and the messages name a station.
std::string StationLabel(const StationOption& station);

/// The stations of the demonstration: M1:1 and M1:2.
std::vector<StationOption> DemoStations();

}  // namespace vk::stations
