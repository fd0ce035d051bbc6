#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk::modbus {

// The tag map: which Modbus registers hold which PLC variable. A CSV file with the
// columns name,unit,table,address,type,count,byte_order (docs/modbus.md). Reading it
// is a pure function of the text, so it can be tested and fuzzed on its own.

enum class Table : uint8_t { Holding, Input };
enum class RegisterType : uint8_t { Int16, Uint16, Int32, Uint32, Float32 };
/// Where the bytes A (most significant) to D of a 32-bit value lie in its two
/// registers, each register sent high byte first: ABCD is plain big-endian.
enum class ByteOrder : uint8_t { ABCD, CDAB, BADC, DCBA };

/// The protocol's register space per unit and table: addresses 0 to 65535.
inline constexpr int kRegisterSpace = 65536;

/// Registers per element: 1 for the 16-bit types, 2 for the 32-bit ones.
int Width(RegisterType type);
const char* TableName(Table table);
const char* TypeName(RegisterType type);
const char* ByteOrderName(ByteOrder order);

/// One PLC variable: `count` elements of `type` from register `address` of `unit`'s
/// `table`. A count of 1 is a scalar, more an array from index 0.
struct TagRow {
  std::string name;
  int unit = 1;
  Table table = Table::Holding;
  int address = 0;
  RegisterType type = RegisterType::Int16;
  int count = 1;
  ByteOrder byte_order = ByteOrder::ABCD;
  int line = 0;  // the line of the file it came from; 0 when it was made in code

  /// The registers the variable takes: count times the type's width.
  int Registers() const { return count * Width(type); }
  bool operator==(const TagRow&) const = default;
};

/// A fault of a tag map, at a line and column of its file (both from 1; 0 when the
/// fault is the file's as a whole).
struct TagMapError {
  std::string source;
  int line = 0;
  int column = 0;
  std::string message;

  /// "SOURCE:LINE:COLUMN: MESSAGE", as compilers print it ("SOURCE: MESSAGE" for a
  /// fault of the whole file).
  std::string Text() const;
};

/// What reading a map gave: its rows in file order, and every fault found. The rows
/// are only to be used when there is no fault.
struct TagMap {
  std::vector<TagRow> rows;
  std::vector<TagMapError> errors;
  bool ok() const { return errors.empty(); }
};

/// Reads a tag map from `text`; `source` names it in the messages (the file's path).
/// Lines end in LF or CR LF; a UTF-8 mark at the start is skipped; blank lines and
/// lines whose first non-blank character is '#' are skipped; a first line that names
/// the columns is the header. A field may be quoted ("a,b", "" for a quote); blanks
/// around fields are ignored. Every row is checked, and each fault is reported once
/// with its line and column: a wrong number of fields, an empty or duplicate name, an
/// unknown table, type or byte order, a byte order on a 16-bit type, a unit, address
/// or count that is no number or out of range, registers beyond the register space,
/// and registers of one unit and table that overlap another row's.
TagMap ParseTagMap(std::string_view text, const std::string& source);

/// ParseTagMap of a file's contents; a file that cannot be read is one fault.
TagMap ReadTagMapFile(const std::string& path);

/// The rows as a tag map file, header first, one line a row (what ParseTagMap reads
/// back to the same rows). Names that hold a comma, a quote or blanks at an end are
/// quoted.
std::string FormatTagMap(const std::vector<TagRow>& rows);

/// The PLC variables of one station, for a generated map: its scalars (each one
/// 16-bit register) and its arrays with their element counts.
struct StationTags {
  std::vector<std::string> scalars;
  std::vector<std::pair<std::string, int>> arrays;
};

/// The last unit a generated map uses (libmodbus addresses units up to 247).
inline constexpr int kLastUnit = 247;

/// A complete map for `stations` in the holding registers of `unit` and, once it is
/// full, of the units after it, all int16. Each unit takes as many stations as fit,
/// in order, and lays them out alike: first the scalars of its stations, station
/// after station, in one run from address 0 (so a few block requests read them all);
/// then each station's arrays, one after another, station after station. False with
/// a message when a station alone does not fit a unit or the stations need units
/// beyond kLastUnit.
bool LayOutStations(const std::vector<StationTags>& stations, int unit, std::vector<TagRow>& out,
                    std::string& error);

}  // namespace vk::modbus
