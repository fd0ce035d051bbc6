/*
 * Turns the CSV text of a tag map into checked rows and a sorted list of faults, writes rows back
 * as CSV, and generates a map for a list of stations. ParseTagMap hands the lines to a Parser,
 * which puts faults into the map at once but holds good rows back. Finish compares those rows for
 * overlaps, sorts the faults by position and then moves the rows into the map, so it has to run
 * once, after the last line. LayOutStations makes its rows in code, without the parser, and fills
 * its output only on success.
 */
#include "platform/modbus/tag_map.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>

#include "platform/csv_lines.h"
#include "platform/text.h"

namespace vk::modbus {

int Width(RegisterType type) {
  return type == RegisterType::Int16 || type == RegisterType::Uint16 ? 1 : 2;
}

const char* TableName(Table table) { return table == Table::Holding ? "holding" : "input"; }

const char* TypeName(RegisterType type) {
  switch (type) {
    case RegisterType::Int16:
      return "int16";
    case RegisterType::Uint16:
      return "uint16";
    case RegisterType::Int32:
      return "int32";
    case RegisterType::Uint32:
      return "uint32";
    case RegisterType::Float32:
      return "float32";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // warn when a new type lacks its case.
  return "?";
}

const char* ByteOrderName(ByteOrder order) {
  switch (order) {
    case ByteOrder::ABCD:
      return "ABCD";
    case ByteOrder::CDAB:
      return "CDAB";
    case ByteOrder::BADC:
      return "BADC";
    case ByteOrder::DCBA:
      return "DCBA";
  }
  return "?";
}

std::string TagMapError::Text() const {
  if (line <= 0) return source + ": " + message;
  return source + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

namespace {

// The order is that of the indexes in Row: f[3] is the address, f[6] the byte order. A change here
// needs the same change there and in kColumnList.
constexpr const char* kColumns[] = {"name", "unit",  "table",     "address",
                                    "type", "count", "byte_order"};
constexpr int kColumnCount = 7;
constexpr const char* kColumnList = "name,unit,table,address,type,count,byte_order";

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char, which a UTF-8 byte in a name can
  // be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

/// A whole decimal number from `low` to `high`.
std::optional<int> Number(const std::string& text, int low, int high) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character that is no digit, so "12x" fails on ptr != end; a
  // number too large for int fails on ec. "-1" does parse and is turned away by the range.
  if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

/// A row as read, with the columns of its fields for later messages.
struct ParsedRow {
  TagRow row;
  int name_column = 1, address_column = 1;
};

// Reads one map: Line for the lines in file order, then Finish. It keeps references to the source
// and the map, so both must outlive it.
class Parser {
 public:
  Parser(const std::string& source, TagMap& map) : source_(source), map_(map) {}

  void Line(std::string_view line, int number) {
    std::vector<CsvField> fields;
    int bad_column = 1;
    std::string why;
    if (!SplitCsvFields(line, fields, bad_column, why)) {
      Fault(number, bad_column, why);
      return;
    }
    // Only the first line that splits into fields can be the header; a later row called name is
    // data. Quoting the field makes it data on the first line too.
    bool first = !seen_content_;
    seen_content_ = true;
    if (first && !fields[0].quoted && Lower(fields[0].text) == "name") {
      Header(fields, number);
      return;
    }
    Row(fields, number);
  }

  /// The checks across rows: duplicate names are found as rows come; the overlaps
  /// once all are in.
  void Finish() {
    // Addresses can collide only within one unit and table. The pointers stay valid because rows_
    // no longer grows here.
    std::map<std::pair<int, Table>, std::vector<const ParsedRow*>> spaces;
    for (const ParsedRow& p : rows_) spaces[{p.row.unit, p.row.table}].push_back(&p);
    std::vector<std::tuple<int, int, std::string>> overlaps;  // line, column, message
    for (auto& [space, rows] : spaces) {
      // In address order one pass finds the overlaps; the line number settles equal addresses.
      std::sort(rows.begin(), rows.end(), [](const ParsedRow* a, const ParsedRow* b) {
        return std::tie(a->row.address, a->row.line) < std::tie(b->row.address, b->row.line);
      });
      const ParsedRow* widest = nullptr;  // the row reaching furthest so far
      std::map<int, bool> reported;       // lines that have their overlap fault
      for (const ParsedRow* p : rows) {
        // Compared with the furthest reach so far, not with the row before: after 0-9 and 2-3, a
        // row at 5-6 still overlaps the first.
        if (widest != nullptr && p->row.address < End(widest->row)) {
          // The fault goes to the row further down in the file, even when its address is the lower
          // one.
          const ParsedRow* later = p->row.line > widest->row.line ? p : widest;
          const ParsedRow* earlier = later == p ? widest : p;
          if (!reported[later->row.line]) {
            reported[later->row.line] = true;
            overlaps.emplace_back(
                later->row.line, later->address_column,
                "registers " + Span(later->row) + " of unit " + std::to_string(space.first) + " (" +
                    TableName(space.second) + ") overlap " + Quoted(earlier->row.name) + " (line " +
                    std::to_string(earlier->row.line) + ", registers " + Span(earlier->row) + ")");
          }
        }
        if (widest == nullptr || End(p->row) > End(widest->row)) widest = p;
      }
    }
    // The groups came by unit and table, so the overlaps are put in line order first.
    std::sort(overlaps.begin(), overlaps.end());
    for (auto& [line, column, message] : overlaps) Fault(line, column, message);
    // Overlaps are found last but belong among the faults of their lines. A stable sort keeps
    // faults at the same position in the order they were found.
    std::stable_sort(map_.errors.begin(), map_.errors.end(),
                     [](const TagMapError& a, const TagMapError& b) {
                       return std::tie(a.line, a.column) < std::tie(b.line, b.column);
                     });
    for (ParsedRow& p : rows_) map_.rows.push_back(std::move(p.row));
  }

 private:
  // One past the last register: address 10 with 4 registers ends at 14, and Span prints 10-13.
  static int End(const TagRow& row) { return row.address + row.Registers(); }
  static std::string Span(const TagRow& row) {
    return std::to_string(row.address) + "-" + std::to_string(End(row) - 1);
  }

  void Fault(int line, int column, std::string message) {
    map_.errors.push_back({source_, line, column, std::move(message)});
  }

  void Header(const std::vector<CsvField>& fields, int number) {
    if (int column = HeaderFault(fields, kColumns, kColumnCount, 6)) {
      Fault(number, column, std::string("the header names the columns ") + kColumnList);
    }
  }

  void Row(const std::vector<CsvField>& f, int number) {
    // Leaves at once, since the checks below index f[0] to f[5]. With too many fields the fault
    // points at the first surplus one.
    if (f.size() != 6 && f.size() != kColumnCount) {
      int column = f.size() > kColumnCount ? f[kColumnCount].column : 1;
      Fault(number, column,
            "expected 7 fields (" + std::string(kColumnList) + "; byte_order may be left out), " +
                "found " + std::to_string(f.size()));
      return;
    }
    // The checks go on after a fault, so one pass reports several in a row. The row is kept only
    // if this number is unchanged at the end.
    size_t faults = map_.errors.size();
    ParsedRow p;
    TagRow& row = p.row;
    row.line = number;
    row.name = f[0].text;
    p.name_column = f[0].column;
    // Kept for Finish, which finds overlaps when the fields are gone.
    p.address_column = f[3].column;
    if (row.name.empty()) {
      Fault(number, f[0].column, "the name is empty");
    } else if (std::any_of(row.name.begin(), row.name.end(), [](char c) {
                 // Without the cast, a UTF-8 byte would be negative where char is signed and pass
                 // for a control character.
                 return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
               })) {
      Fault(number, f[0].column, "the name " + Quoted(row.name) + " holds a control character");
    }
    if (auto unit = Number(f[1].text, 0, 255)) {
      row.unit = *unit;
    } else {
      Fault(number, f[1].column, "unit " + Quoted(f[1].text) + " is not a number from 0 to 255");
    }
    std::string table = Lower(f[2].text);
    if (table == "holding") {
      row.table = Table::Holding;
    } else if (table == "input") {
      row.table = Table::Input;
    } else {
      Fault(number, f[2].column, "unknown table " + Quoted(f[2].text) + " (holding or input)");
    }
    bool address_ok = false;
    if (auto address = Number(f[3].text, 0, kRegisterSpace - 1)) {
      row.address = *address;
      address_ok = true;
    } else {
      Fault(number, f[3].column,
            "address " + Quoted(f[3].text) + " is not a number from 0 to 65535");
    }
    bool type_ok = true;
    std::string type = Lower(f[4].text);
    if (type == "int16") {
      row.type = RegisterType::Int16;
    } else if (type == "uint16") {
      row.type = RegisterType::Uint16;
    } else if (type == "int32") {
      row.type = RegisterType::Int32;
    } else if (type == "uint32") {
      row.type = RegisterType::Uint32;
    } else if (type == "float32") {
      row.type = RegisterType::Float32;
    } else {
      type_ok = false;
      Fault(number, f[4].column,
            "unknown type " + Quoted(f[4].text) + " (int16, uint16, int32, uint32 or float32)");
    }
    if (auto count = Number(f[5].text, 1, kRegisterSpace)) {
      row.count = *count;
      // Checked only with a good address and type, or the defaults in `row` would give a
      // misleading message. An int32 at 65535 needs 65535 + 2 = 65537, one more than the space
      // holds.
      if (address_ok && type_ok && row.address + row.Registers() > kRegisterSpace) {
        Fault(number, f[5].column,
              "count " + f[5].text + " of " + TypeName(row.type) + " from address " +
                  std::to_string(row.address) + " needs registers up to " +
                  std::to_string(row.address + row.Registers() - 1) +
                  ", beyond the last register 65535");
      }
    } else {
      Fault(number, f[5].column, "count " + Quoted(f[5].text) + " is not a number from 1 to 65536");
    }
    // An empty field leaves the default ABCD, the same as a row of six fields.
    if (f.size() == kColumnCount && !f[6].text.empty()) {
      std::string order = Lower(f[6].text);
      if (order == "abcd") {
        row.byte_order = ByteOrder::ABCD;
      } else if (order == "cdab") {
        row.byte_order = ByteOrder::CDAB;
      } else if (order == "badc") {
        row.byte_order = ByteOrder::BADC;
      } else if (order == "dcba") {
        row.byte_order = ByteOrder::DCBA;
      } else {
        Fault(number, f[6].column,
              "unknown byte order " + Quoted(f[6].text) + " (ABCD, CDAB, BADC or DCBA)");
      }
      if (type_ok && Width(row.type) == 1) {
        Fault(number, f[6].column,
              std::string("a byte order applies to the 32-bit types only; leave it empty for ") +
                  TypeName(row.type));
      }
    }
    // Names are noted even when the row has other faults, so a later duplicate is still found.
    // Empty ones are left out, as they have their own fault. emplace keeps the first line, which a
    // third use is then told as well.
    if (!row.name.empty()) {
      auto [it, added] = names_.emplace(row.name, number);
      if (!added) {
        Fault(number, f[0].column,
              "duplicate name " + Quoted(row.name) + " (first on line " +
                  std::to_string(it->second) + ")");
      }
    }
    if (map_.errors.size() == faults) rows_.push_back(std::move(p));
  }

  const std::string& source_;
  TagMap& map_;
  bool seen_content_ = false;
  std::vector<ParsedRow> rows_;
  std::map<std::string, int> names_;
};

}  // namespace

TagMap ParseTagMap(std::string_view text, const std::string& source) {
  TagMap map;
  Parser parser(source, map);
  ForEachCsvLine(text, [&parser](std::string_view line, int number) { parser.Line(line, number); });
  parser.Finish();
  return map;
}

TagMap ReadTagMapFile(const std::string& path) {
  std::string text, why;
  if (!ReadWholeFile(path, text, why)) {
    TagMap map;
    map.errors.push_back({path, 0, 0, "cannot read the tag map: " + why});
    return map;
  }
  return ParseTagMap(text, path);
}

std::string FormatTagMap(const std::vector<TagRow>& rows) {
  std::ostringstream out;
  out << kColumnList << "\n";
  for (const TagRow& r : rows) {
    // The byte order of a 16-bit row is left empty, because Row reports one there as a fault.
    out << CsvText(r.name) << ',' << r.unit << ',' << TableName(r.table) << ',' << r.address << ','
        << TypeName(r.type) << ',' << r.count << ','
        << (Width(r.type) == 2 ? ByteOrderName(r.byte_order) : "") << "\n";
  }
  return out.str();
}

bool LayOutStations(const std::vector<StationTags>& stations, int unit, std::vector<TagRow>& out,
                    std::string& error) {
  auto registers_of = [](const StationTags& s) {
    long registers = static_cast<long>(s.scalars.size());
    // A count below 1 takes one register, by the same rule as in `add` below. The two must agree,
    // or a unit could be laid out past its register space.
    for (const auto& [name, count] : s.arrays) registers += std::max(count, 1);
    return registers;
  };
  std::vector<TagRow> rows;
  const int first_unit = unit;
  size_t next = 0;
  for (; next < stations.size(); ++unit) {
    // Tested only while stations are left, so a map that ends in kLastUnit is good. `next` is the
    // number of stations placed so far.
    if (unit > kLastUnit) {
      error = std::to_string(stations.size()) + " stations do not fit the units " +
              std::to_string(first_unit) + " to " + std::to_string(kLastUnit) + " (" +
              std::to_string(next) + " do)";
      return false;
    }
    // As many stations as the unit holds, in order.
    size_t end = next;
    long registers = 0;
    // With stations of 30000 registers, two fit (60000); the third would make 90000 and starts the
    // next unit.
    while (end < stations.size() && registers + registers_of(stations[end]) <= kRegisterSpace) {
      registers += registers_of(stations[end++]);
    }
    // Not even one station fitted an empty unit. Going on would use up the units and end in the
    // wrong message.
    if (end == next) {
      error = "a station needs " + std::to_string(registers_of(stations[next])) +
              " registers, more than the 65536 of one unit";
      return false;
    }
    int address = 0;
    // Table, type and byte order keep the TagRow defaults. The address moves on by the count
    // alone, which holds because int16 takes one register an element.
    auto add = [&](const std::string& name, int count) {
      TagRow row;
      row.name = name;
      row.unit = unit;
      row.address = address;
      row.count = std::max(count, 1);
      address += row.count;
      rows.push_back(std::move(row));
    };
    // Two stations with 2 scalars and an array of 5 each give scalars at 0-1 and 2-3, then arrays
    // at 4-8 and 9-13.
    for (size_t i = next; i < end; ++i) {
      for (const std::string& name : stations[i].scalars) add(name, 1);
    }
    for (size_t i = next; i < end; ++i) {
      for (const auto& [name, count] : stations[i].arrays) add(name, count);
    }
    next = end;
  }
  // Assigned only now, so a failure leaves the caller's `out` as it was.
  out = std::move(rows);
  return true;
}

}  // namespace vk::modbus
