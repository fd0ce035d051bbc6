#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/modbus/modbus_plc.h"
#include "platform/modbus/tag_map.h"
#include "stations/stations.h"

namespace vk::runtime {

/// What a generated tag map holds beyond the stations' nine variables, and their
/// arrays' lengths (--data-length, --hand-length, --heartbeat of --write-tag-map).
struct TagMapLayout {
  int data_length = stations::kMinDataLength;  // elements of each Data array
  int hand_length = stations::kMinHandLength;  // of each Hand array
  std::string heartbeat;  // the host's heartbeat variable (one uint16); empty: none
  std::string owner;      // a pair's owner register (one uint16, after the heartbeat); empty: none
};

/// The tag map `--write-tag-map` writes and the PLC simulator serves by default: the
/// nine PLC variables of every station in holding registers, all int16, from unit 1
/// on; each unit holds as many stations as fit (524 with the default lengths). In each
/// unit the five scalars of each station (status, then the counters of Data to and
/// from the PLC, then those of Hand) come first, all its stations in one run from
/// address 0, so the process image reads them in a few block requests; then each
/// station's arrays (Data to and from the PLC, `data_length` elements each, then Hand,
/// `hand_length` each). The heartbeat, when asked for, follows in the last unit (or
/// at address 0 of the next one when that is full), and the owner register of a pair
/// right after it. False with a message when the stations do not fit units 1 to 247.
bool StationTagMap(const std::vector<stations::StationOption>& stations,
                   std::vector<modbus::TagRow>& rows, std::string& error,
                   const TagMapLayout& layout = {});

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
bool WriteStationTagMap(const std::vector<stations::StationOption>& stations,
                        const std::string& path, const std::string& program, std::string& error,
                        const TagMapLayout& layout = {});

}  // namespace vk::runtime
