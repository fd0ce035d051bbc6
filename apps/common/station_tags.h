#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "common/host_options.h"
#include "platform/modbus/modbus_plc.h"
#include "platform/modbus/tag_map.h"

namespace vk::host {

/// The tag map `--write-tag-map` writes and the PLC simulator serves by default: the
/// nine PLC variables of every station in unit 1's holding registers, all int16. The
/// five scalars of each station (status, then the counters of Data to and from the
/// PLC, then those of Hand) come first, all stations in one run from address 0, so
/// the process image reads them in a few block requests; then each station's arrays
/// (Data to and from the PLC, 50 elements each, then Hand, 10 each). False with a
/// message when the stations do not fit one unit.
bool StationTagMap(const std::vector<StationOption>& stations, std::vector<modbus::TagRow>& rows,
                   std::string& error);

/// The counted arrays of a map: each station's arrays from the PLC (`_bsi_datavs`,
/// `_bsi_handvs`) with their counters (`_bsi_datavsauf`, `_bsi_handvsauf`), where the
/// map holds both, the counter as a scalar. Found by the names the control gives them,
/// so a map written by hand has them as well.
std::vector<modbus::CountedArray> CountedArrays(const std::vector<modbus::TagRow>& rows);

/// The connection of each station's variables, for `connections` connections: the
/// stations in the order the map first names them, in runs of about equal size (the
/// first run on connection 0), so that each connection's scalars stay consecutive for
/// the process image. A station's variables are those the control names for it
/// (`..._bsi_zustandN>` and the rest); every other variable stays on connection 0.
std::unordered_map<std::string, int> SpreadStations(const std::vector<modbus::TagRow>& rows,
                                                    int connections);

/// Writes StationTagMap of `stations` to `path` ("-": standard output), headed by a
/// comment that names the stations. An existing file is not overwritten: it may be
/// a map somebody edited. False with a message.
bool WriteStationTagMap(const std::vector<StationOption>& stations, const std::string& path,
                        const std::string& program, std::string& error);

}  // namespace vk::host
