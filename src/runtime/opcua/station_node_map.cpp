/*
 * Builds the default OPC UA node map for a list of stations, picks out the counted arrays of a
 * node map, and writes the default map as a text file. Each row ties a variable name from
 * StationNames to a node identifier made from the station's designation and number. The layout
 * sets the array lengths and decides whether rows for the host follow, and the file's heading is
 * worded to match.
 */
#include "runtime/opcua/station_node_map.h"

#include "platform/posix_file.h"
#include "platform/station_names.h"

namespace vk::runtime {

using stations::StationOption;

std::vector<opcua::NodeRow> StationNodeMap(const std::vector<StationOption>& stations,
                                           const TagMapLayout& layout) {
  std::vector<opcua::NodeRow> rows;
  for (const StationOption& s : stations) {
    const StationNames v = StationNames::For(s.designation, s.number);
    // Designation "AB" with number 3 gives "s=Varkelon.AB_3.", and the status row then becomes
    // "s=Varkelon.AB_3.Status".
    const std::string prefix = "s=Varkelon." + s.designation + "_" + std::to_string(s.number) + ".";
    // Leaves the type at the default of NodeRow; only the host's rows below set one.
    auto add = [&](const std::string& name, const char* word, int count) {
      opcua::NodeRow row;
      row.name = name;
      row.namespace_uri = kDefaultNamespace;
      row.identifier = prefix + word;
      row.count = count;
      rows.push_back(std::move(row));
    };
    add(v.status, "Status", 1);
    add(v.data_zs, "DataToPlc", layout.data_length);
    add(v.data_zsauf, "DataToPlcAck", 1);
    add(v.data_vs, "DataFromPlc", layout.data_length);
    add(v.data_vsauf, "DataFromPlcCount", 1);
    add(v.hand_zs, "HandToPlc", layout.hand_length);
    add(v.hand_zsauf, "HandToPlcAck", 1);
    add(v.hand_vs, "HandFromPlc", layout.hand_length);
    add(v.hand_vsauf, "HandFromPlcCount", 1);
  }
  // The host's own nodes after the stations': the heartbeat, and a pair's owner register.
  for (const auto& [name, identifier] : {std::pair{&layout.heartbeat, "s=Varkelon.Heartbeat"},
                                         std::pair{&layout.owner, "s=Varkelon.Owner"}}) {
    // An empty name means that the layout does not ask for this row.
    if (name->empty()) continue;
    opcua::NodeRow row;
    row.name = *name;
    row.namespace_uri = kDefaultNamespace;
    row.identifier = identifier;
    row.type = opcua::NodeType::UInt16;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<opcua::CountedArray> CountedNodes(const std::vector<opcua::NodeRow>& rows) {
  // The names decide, as for a tag map: its rule, on rows of the same names and counts.
  std::vector<modbus::TagRow> tags;
  tags.reserve(rows.size());
  for (const opcua::NodeRow& r : rows) {
    // Only name and count are carried over; the other fields keep their defaults, so this holds
    // only as long as CountedArrays decides by these two.
    modbus::TagRow t;
    t.name = r.name;
    t.count = r.count;
    tags.push_back(std::move(t));
  }
  std::vector<opcua::CountedArray> out;
  for (const modbus::CountedArray& k : CountedArrays(tags)) out.push_back({k.counter, k.array});
  return out;
}

bool WriteStationNodeMap(const std::vector<StationOption>& stations, const std::string& path,
                         const std::string& program, std::string& error,
                         const TagMapLayout& layout) {
  std::string text = "# Node map written by " + program + " for the stations";
  for (const StationOption& s : stations) {
    text += " " + s.designation + ":" + std::to_string(s.number);
  }
  // Names the same constant that the rows carry, so the text to be replaced is found in them as
  // written.
  text += std::string("\n# Replace the namespace ") + kDefaultNamespace +
          " and the nodes by the PLC's own (docs/opcua.md shows an S7-1500 data block and a "
          "TwinCAT GVL).\n";
  // The wording relies on StationNodeMap putting the heartbeat and then the owner register after
  // all stations; a change of that order has to be made here too.
  if (!layout.heartbeat.empty() && layout.owner.empty()) {
    text +=
        "# The last row is the host's heartbeat: it counts up every second while the host "
        "runs.\n";
  } else if (!layout.heartbeat.empty()) {
    text +=
        "# The last two rows are the host's heartbeat, which counts up every second while a "
        "host writes the PLC, and the owner register of the pair's hosts: the epoch of the "
        "one that may write.\n";
  }
  text += opcua::FormatNodeMap(StationNodeMap(stations, layout));
  return WriteNewFile(path, text, "node map", error);
}

}  // namespace vk::runtime
