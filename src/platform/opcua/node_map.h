#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vk::opcua {

// The node map: which OPC UA node holds which PLC variable. A CSV file with the columns
// name,namespace,node,type,count (docs/opcua.md). The namespace is given by its URI,
// since a PLC gives its namespaces other indexes when its project is loaded anew.
// Reading it is a pure function of the text, so it can be tested and fuzzed on its own.

/// The built-in types a PLC variable may have.
enum class NodeType : uint8_t { Int16, UInt16, Int32, UInt32, Float, Double };

const char* NodeTypeName(NodeType type);

/// One PLC variable: the node `identifier` ("s=...", "i=...", "g=...", "b=..." as in a
/// NodeId's text form, without its "ns=") in the namespace `namespace_uri`, holding
/// `count` elements of `type`; a count of 1 is a scalar, more an array from index 0.
struct NodeRow {
  std::string name;
  std::string namespace_uri;
  std::string identifier;
  NodeType type = NodeType::Int16;
  int count = 1;
  int line = 0;  // the line of the file it came from; 0 when it was made in code

  bool operator==(const NodeRow&) const = default;
};

/// The kinds of identifier a NodeId may have, and an identifier split into its kind
/// and its text (the number, the string, the GUID or the base64 bytes).
enum class IdKind : uint8_t { Numeric, String, Guid, Opaque };
struct Identifier {
  IdKind kind = IdKind::String;
  std::string text;
  uint32_t number = 0;  // for Numeric
};

/// Splits "s=..." and the others; false with the reason.
bool ParseIdentifier(std::string_view text, Identifier& out, std::string& why);

/// A fault of a node map, at a line and column of its file (both from 1; 0 when the
/// fault is the file's as a whole).
struct NodeMapError {
  std::string source;
  int line = 0;
  int column = 0;
  std::string message;

  /// "SOURCE:LINE:COLUMN: MESSAGE", as compilers print it.
  std::string Text() const;
};

struct NodeMap {
  std::vector<NodeRow> rows;
  std::vector<NodeMapError> errors;
  bool ok() const { return errors.empty(); }
};

/// The most elements of one array variable.
inline constexpr int kMaxCount = 65536;

/// Reads a node map from `text`; `source` names it in the messages. Lines, comments,
/// quoting and the header line as in the tag map (platform/csv_lines.h). Every row is
/// checked, each fault reported once with its line and column: a wrong number of
/// fields, an empty or duplicate name, a namespace that is a number and not a URI, an
/// identifier that is not one of the four forms, an unknown type, a count out of
/// range, and a node that another row names already.
NodeMap ParseNodeMap(std::string_view text, const std::string& source);

/// ParseNodeMap of a file's contents; a file that cannot be read is one fault.
NodeMap ReadNodeMapFile(const std::string& path);

/// The rows as a node map file, header first (what ParseNodeMap reads back).
std::string FormatNodeMap(const std::vector<NodeRow>& rows);

}  // namespace vk::opcua
