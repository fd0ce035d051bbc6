#pragma once

#include <string>
#include <vector>

#include "platform/opcua/node_map.h"
#include "platform/opcua/opcua_plc.h"
#include "runtime/modbus/station_tag_map.h"
#include "stations/stations.h"

namespace vk::runtime {

/// The namespace of a node map that --write-node-map writes; a PLC's own takes its place
/// (docs/opcua.md).
inline constexpr const char* kDefaultNamespace = "urn:varkelon:plc";

/// The node map `--write-node-map` writes and the PLC simulator serves by default: the
/// nine PLC variables of every station as string nodes of kDefaultNamespace, named
/// "Varkelon.<DESIGNATION>_<NUMBER>.<Word>" (Status; DataToPlc and its DataToPlcAck;
/// DataFromPlc and its DataFromPlcCount; the same for Hand), all Int16, the arrays
/// `data_length` and `hand_length` long; the heartbeat, when asked for, as
/// "Varkelon.Heartbeat", UInt16.
std::vector<opcua::NodeRow> StationNodeMap(const std::vector<stations::StationOption>& stations,
                                           const TagMapLayout& layout = {});

/// The counted arrays of a node map, by the names the control gives them (see
/// CountedArrays of the tag map).
std::vector<opcua::CountedArray> CountedNodes(const std::vector<opcua::NodeRow>& rows);

/// Writes StationNodeMap of `stations` to `path` ("-": standard output), headed by a
/// comment that names the stations. An existing file is not overwritten. False with a
/// message.
bool WriteStationNodeMap(const std::vector<stations::StationOption>& stations,
                         const std::string& path, const std::string& program, std::string& error,
                         const TagMapLayout& layout = {});

}  // namespace vk::runtime
