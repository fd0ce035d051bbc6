/*
 * Lays out the registers of a set of stations, and finds stations and counters again from the
 * names in a tag map. StationTagMap gathers each station's variables, leaves their placing to
 * LayOutStations and appends the host's own registers; WriteStationTagMap writes that result to a
 * file under a comment header. CountedArrays and SpreadStations go the other way: they take
 * finished rows and work from the variable names, leaving out the rows whose names do not fit the
 * pattern.
 */
#include "runtime/modbus/station_tag_map.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/posix_file.h"
#include "platform/station_names.h"

namespace vk::runtime {

using stations::StationOption;

bool StationTagMap(const std::vector<StationOption>& stations, std::vector<modbus::TagRow>& rows,
                   std::string& error, const TagMapLayout& layout) {
  std::vector<modbus::StationTags> tags;
  tags.reserve(stations.size());
  for (const StationOption& s : stations) {
    StationNames v = StationNames::For(s.designation, s.number);
    modbus::StationTags t;
    // Five scalars here and four arrays below make nine variables a station, the number
    // WriteStationTagMap counts on.
    t.scalars = {v.status, v.data_zsauf, v.data_vsauf, v.hand_zsauf, v.hand_vsauf};
    t.arrays = {{v.data_zs, layout.data_length},
                {v.data_vs, layout.data_length},
                {v.hand_zs, layout.hand_length},
                {v.hand_vs, layout.hand_length}};
    tags.push_back(std::move(t));
  }
  std::vector<modbus::TagRow> out;
  if (!modbus::LayOutStations(tags, 1, out, error)) return false;
  // The host's own registers after the stations', one after another, so the process
  // image reads them in one request.
  for (const std::string* name : {&layout.heartbeat, &layout.owner}) {
    // An empty name means the map is to go without this register.
    if (name->empty()) continue;
    modbus::TagRow row;
    row.name = *name;
    row.type = modbus::RegisterType::Uint16;
    if (!out.empty()) {
      row.unit = out.back().unit;
      // Finds the first address behind the rows of the last unit: if they end with address 5 and
      // count 100, the heartbeat gets 105 and the owner register 106.
      for (const modbus::TagRow& r : out) {
        if (r.unit == row.unit) row.address = std::max(row.address, r.address + r.count);
      }
    }
    // The last unit is full, so the register opens the next one. An owner register placed after
    // the heartbeat follows it there, since it starts from the unit of the last row.
    if (row.address >= modbus::kRegisterSpace) {
      row.unit += 1;
      row.address = 0;
    }
    if (row.unit > modbus::kLastUnit) {
      // Compares addresses and not texts, so the message names the right register even if both
      // have the same name.
      error = "the " + std::string(name == &layout.owner ? "owner register" : "heartbeat") +
              " does not fit: the stations fill the units 1 to " +
              std::to_string(modbus::kLastUnit);
      return false;
    }
    out.push_back(std::move(row));
  }
  // Assigned only here, so `rows` is unchanged after a failure.
  rows = std::move(out);
  return true;
}

std::vector<modbus::CountedArray> CountedArrays(const std::vector<modbus::TagRow>& rows) {
  std::unordered_map<std::string, const modbus::TagRow*> by_name;
  // The pointers stay valid because `rows` is not changed here. Of two rows with the same name the
  // later one counts.
  for (const modbus::TagRow& row : rows) by_name[row.name] = &row;
  std::vector<modbus::CountedArray> out;
  for (const modbus::TagRow& row : rows) {
    if (row.count < 2) continue;
    for (const std::string array : {"_bsi_datavs", "_bsi_handvs"}) {
      size_t at = row.name.rfind(array);
      // A name that goes on with "auf" is a counter itself, not an array.
      if (at == std::string::npos || row.name.compare(at + array.size(), 3, "auf") == 0) continue;
      std::string counter = row.name;
      // "M1_bsi_datavs3>" gives the counter name "M1_bsi_datavsauf3>".
      counter.insert(at + array.size(), "auf");
      auto it = by_name.find(counter);
      // An array whose counter is missing or is not a single value is left out, without a fault.
      if (it != by_name.end() && it->second->count == 1) out.push_back({counter, row.name});
      break;
    }
  }
  return out;
}

namespace {

/// The station a variable of the control belongs to ("PREFIX#NUMBER" of a name
/// "PREFIX_bsi_WORDNUMBER>"), or empty for any other variable.
std::string StationOf(const std::string& name) {
  static const char* const kWords[] = {"zustand",   "datazsauf", "datavsauf",
                                       "handzsauf", "handvsauf", "datazs",
                                       "datavs",    "handzs",    "handvs"};
  size_t at = name.rfind("_bsi_");
  if (at == std::string::npos || name.empty() || name.back() != '>') return "";
  // Drops "_bsi_" (5 characters) and the closing '>': "M1_bsi_datazs3>" has 15 characters with
  // `at` 2, so 7 remain, "datazs3". The '>' tested above keeps the length from going below zero.
  std::string rest = name.substr(at + 5, name.size() - at - 6);
  for (const char* word : kWords) {
    const size_t length = std::strlen(word);
    if (rest.compare(0, length, word) != 0) continue;
    std::string number = rest.substr(length);
    size_t digits = number.rfind('-', 0) == 0 ? 1 : 0;
    // The rest must be a whole number, with or without a minus sign. This also tells the words
    // apart: "datavsauf3" tried as "datavs" leaves "auf3" and is refused.
    if (number.size() == digits ||
        number.find_first_not_of("0123456789", digits) != std::string::npos) {
      continue;
    }
    return name.substr(0, at) + "#" + number;
  }
  return "";
}

}  // namespace

std::unordered_map<std::string, int> SpreadStations(const std::vector<modbus::TagRow>& rows,
                                                    int connections) {
  std::unordered_map<std::string, int> out;
  if (connections <= 1) return out;
  std::vector<std::string> keys(rows.size());
  std::unordered_map<std::string, size_t> order;  // station -> its place among the stations
  for (size_t i = 0; i < rows.size(); ++i) {
    keys[i] = StationOf(rows[i].name);
    // emplace keeps an entry already there, so a station's place is that of its first row.
    if (!keys[i].empty()) order.emplace(keys[i], order.size());
  }
  const size_t stations = order.size();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (keys[i].empty()) continue;
    // Gives neighbouring stations the same connection and keeps all variables of a station
    // together. Five stations on two connections get 0, 0, 0, 1, 1; as a place is below the number
    // of stations, the result stays below `connections`.
    out[rows[i].name] = static_cast<int>(order[keys[i]] * static_cast<size_t>(connections) /
                                         std::max<size_t>(stations, 1));
  }
  return out;
}

bool WriteStationTagMap(const std::vector<StationOption>& stations, const std::string& path,
                        const std::string& program, std::string& error,
                        const TagMapLayout& layout) {
  std::vector<modbus::TagRow> rows;
  if (!StationTagMap(stations, rows, error, layout)) return false;
  std::string text = "# Tag map written by " + program + " for the stations";
  for (const StationOption& s : stations) {
    text += " " + s.designation + ":" + std::to_string(s.number);
  }
  int stations_units = 1;  // the heartbeat's row may lie in a unit of its own
  // Looks at the stations' rows alone, nine each; the host's registers come after them and must
  // not raise the number of units named in the header.
  for (size_t i = 0; i < rows.size() && i < stations.size() * 9; ++i) {
    stations_units = std::max(stations_units, rows[i].unit);
  }
  if (stations_units == 1) {
    text += "\n# Each station's scalars lie in one run from address 0, its arrays after them.\n";
  } else {
    text += "\n# Units 1 to " + std::to_string(stations_units) +
            " each hold as many stations as fit; in each unit the scalars of its stations lie in "
            "one run from address 0, their arrays after them.\n";
  }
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
  text += modbus::FormatTagMap(rows);
  return WriteNewFile(path, text, "tag map", error);
}

}  // namespace vk::runtime
