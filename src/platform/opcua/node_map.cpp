/*
 * Turns the CSV text of a node map into checked rows and a list of faults, and writes rows back as
 * such a text. Each line goes through one Parser, which splits it, takes the first good line as a
 * header if it looks like one, and checks the others as rows. The parser remembers names and nodes
 * across lines, so that a later line can be refused for repeating an earlier one. Faults do not
 * stop the reading: they gather in the map beside the rows that passed.
 */
#include "platform/opcua/node_map.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <sstream>
#include <tuple>

#include "platform/csv_lines.h"
#include "platform/text.h"

namespace vk::opcua {

// These spellings are also the file format: Row compares against them without regard to case, and
// FormatNodeMap writes them.
const char* NodeTypeName(NodeType type) {
  switch (type) {
    case NodeType::Int16:
      return "Int16";
    case NodeType::UInt16:
      return "UInt16";
    case NodeType::Int32:
      return "Int32";
    case NodeType::UInt32:
      return "UInt32";
    case NodeType::Float:
      return "Float";
    case NodeType::Double:
      return "Double";
  }
  return "?";
}

// A line of 0 or less marks a fault of the whole file and leaves the position out: "map.csv: ..."
// as against "map.csv:3:7: ...".
std::string NodeMapError::Text() const {
  if (line <= 0) return source + ": " + message;
  return source + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

namespace {

// The order is that of the field indexes in Row, f[0] to f[4], and of kColumnList, which
// FormatNodeMap writes as the header; change them together.
constexpr const char* kColumns[] = {"name", "namespace", "node", "type", "count"};
constexpr int kColumnCount = 5;
constexpr const char* kColumnList = "name,namespace,node,type,count";

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed: tolower is undefined for a negative char other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Bytes from 0x80 up pass, so UTF-8 text is allowed.
bool HasControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// 32 hex digits and 4 dashes make the 36 characters; braces around the GUID are refused by the
// length.
bool IsGuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool IsBase64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return false;
  size_t pad = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '=') {
      // Padding may fill only the last two places: in "Q===" the '=' at 1 fails, as 1 + 2 < 4,
      // while "QQ==" passes.
      if (i + 2 < s.size()) return false;
      ++pad;
      continue;
    }
    // Once padding has begun nothing else may follow, which refuses "QQ=A".
    if (pad > 0) return false;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return true;
}

}  // namespace

// `out` is assigned only on success and `why` only on failure, so a caller's Identifier stays as
// it was when the text is refused.
bool ParseIdentifier(std::string_view text, Identifier& out, std::string& why) {
  if (text.size() < 2 || text[1] != '=') {
    why = "the node " + Quoted(text) +
          " is not an identifier s=TEXT, i=NUMBER, g=GUID or b=BASE64 (without ns=: the "
          "namespace column gives it)";
    return false;
  }
  const char kind = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string_view rest = text.substr(2);
  Identifier id;
  id.text = std::string(rest);
  switch (kind) {
    case 's':
      id.kind = IdKind::String;
      if (rest.empty()) {
        why = "the node s= has no text";
        return false;
      }
      break;
    case 'i': {
      id.kind = IdKind::Numeric;
      // Reading into an unsigned 32-bit number refuses a minus sign and reports 4294967296 as out
      // of range; the test of `ptr` refuses trailing text, as in "12x".
      auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id.number);
      if (rest.empty() || ec != std::errc() || ptr != rest.data() + rest.size()) {
        why = "the node " + Quoted(text) + " has no number from 0 to 4294967295 after i=";
        return false;
      }
      break;
    }
    case 'g':
      id.kind = IdKind::Guid;
      if (!IsGuid(rest)) {
        why = "the node " + Quoted(text) +
              " has no GUID after g= (as 72962b91-fa75-4ae6-8d28-b404dc7daf63)";
        return false;
      }
      break;
    case 'b':
      id.kind = IdKind::Opaque;
      if (!IsBase64(rest)) {
        why = "the node " + Quoted(text) + " has no base64 bytes after b=";
        return false;
      }
      break;
    default:
      why =
          "the node " + Quoted(text) + " is not an identifier s=TEXT, i=NUMBER, g=GUID or b=BASE64";
      return false;
  }
  out = std::move(id);
  return true;
}

namespace {

class Parser {
 public:
  Parser(const std::string& source, NodeMap& map) : source_(source), map_(map) {}

  void Line(std::string_view line, int number) {
    std::vector<CsvField> fields;
    int bad_column = 1;
    std::string why;
    // A line that cannot be split leaves seen_content_ unset, so a header after it is still
    // recognised.
    if (!SplitCsvFields(line, fields, bad_column, why)) {
      Fault(number, bad_column, why);
      return;
    }
    const bool first = !seen_content_;
    seen_content_ = true;
    // Only an unquoted "name" makes a header; a first row whose variable is really called so can
    // quote it.
    if (first && !fields[0].quoted && Lower(fields[0].text) == "name") {
      Header(fields, number);
      return;
    }
    Row(fields, number);
  }

 private:
  void Fault(int line, int column, std::string message) {
    map_.errors.push_back({source_, line, column, std::move(message)});
  }

  void Header(const std::vector<CsvField>& fields, int number) {
    // HeaderFault gives the column of the fault, or 0 for none. A faulty header does not end the
    // reading: the rows after it are still checked in the fixed column order.
    if (int column = HeaderFault(fields, kColumns, kColumnCount, kColumnCount)) {
      Fault(number, column, std::string("the header names the columns ") + kColumnList);
    }
  }

  void Row(const std::vector<CsvField>& f, int number) {
    if (f.size() != kColumnCount) {
      // Points at the first field too many, or at the start of the line when there are too few.
      int column = f.size() > kColumnCount ? f[kColumnCount].column : 1;
      Fault(number, column,
            "expected 5 fields (" + std::string(kColumnList) + "), found " +
                std::to_string(f.size()));
      return;
    }
    // The count of faults before this row; comparing with it later tells whether this row added
    // one, whatever earlier rows did.
    const size_t faults = map_.errors.size();
    NodeRow row;
    row.line = number;
    row.name = f[0].text;
    if (row.name.empty()) {
      Fault(number, f[0].column, "the name is empty");
    } else if (HasControl(row.name)) {
      Fault(number, f[0].column, "the name " + Quoted(row.name) + " holds a control character");
    }
    row.namespace_uri = f[1].text;
    // Emptiness must be tested before the digits: find_first_not_of gives npos for an empty text
    // too, which would then be reported as an index.
    if (row.namespace_uri.empty()) {
      Fault(number, f[1].column, "the namespace is empty: give its URI");
    } else if (row.namespace_uri.find_first_not_of("0123456789") == std::string::npos) {
      Fault(number, f[1].column,
            "the namespace " + Quoted(row.namespace_uri) +
                " is an index: give its URI (a PLC numbers its namespaces anew when its "
                "project is loaded)");
    } else if (HasControl(row.namespace_uri) || row.namespace_uri.find(' ') != std::string::npos) {
      Fault(number, f[1].column,
            "the namespace " + Quoted(row.namespace_uri) + " holds a blank or a control character");
    }
    row.identifier = f[2].text;
    Identifier id;
    std::string why;
    if (!ParseIdentifier(row.identifier, id, why)) {
      Fault(number, f[2].column, why);
    } else if (HasControl(row.identifier)) {
      Fault(number, f[2].column,
            "the node " + Quoted(row.identifier) + " holds a control character");
    }
    const std::string type = Lower(f[3].text);
    bool type_ok = false;
    for (NodeType t : {NodeType::Int16, NodeType::UInt16, NodeType::Int32, NodeType::UInt32,
                       NodeType::Float, NodeType::Double}) {
      if (type == Lower(NodeTypeName(t))) {
        row.type = t;
        type_ok = true;
      }
    }
    if (!type_ok) {
      Fault(
          number, f[3].column,
          "unknown type " + Quoted(f[3].text) + " (Int16, UInt16, Int32, UInt32, Float or Double)");
    }
    int count = 0;
    auto [ptr, ec] = std::from_chars(f[4].text.data(), f[4].text.data() + f[4].text.size(), count);
    // A signed count lets "-1" parse, so the range test is what refuses it, as it does "0" and
    // "65537".
    if (f[4].text.empty() || ec != std::errc() || ptr != f[4].text.data() + f[4].text.size() ||
        count < 1 || count > kMaxCount) {
      Fault(
          number, f[4].column,
          "count " + Quoted(f[4].text) + " is not a number from 1 to " + std::to_string(kMaxCount));
    } else {
      row.count = count;
    }
    if (!row.name.empty()) {
      // A name is noted even when its row has other faults, so a later duplicate is still
      // reported. emplace keeps the first entry, so a third use also names the first line.
      auto [it, added] = names_.emplace(row.name, number);
      if (!added) {
        Fault(number, f[0].column,
              "duplicate name " + Quoted(row.name) + " (first on line " +
                  std::to_string(it->second) + ")");
      }
    }
    // Only a row without faults so far claims its node, so no row is refused over the node of one
    // that was already faulty by here.
    if (map_.errors.size() == faults) {
      auto [it, added] = nodes_.emplace(std::make_pair(row.namespace_uri, row.identifier),
                                        std::make_pair(row.name, number));
      if (!added) {
        Fault(number, f[2].column,
              "the node " + Quoted(row.identifier) + " of " + Quoted(row.namespace_uri) +
                  " is also " + Quoted(it->second.first) + " (line " +
                  std::to_string(it->second.second) + ")");
      }
    }
    // Tested again because the node check above may have added a fault. The row can be moved away,
    // as both maps hold copies of its texts.
    if (map_.errors.size() == faults) map_.rows.push_back(std::move(row));
  }

  // Both references are borrowed: the source text and the map must outlive the parser, as they do
  // in ParseNodeMap.
  const std::string& source_;
  NodeMap& map_;
  bool seen_content_ = false;
  std::map<std::string, int> names_;
  // Namespace URI and identifier to the name and line of the row that took the node first.
  std::map<std::pair<std::string, std::string>, std::pair<std::string, int>> nodes_;
};

}  // namespace

NodeMap ParseNodeMap(std::string_view text, const std::string& source) {
  NodeMap map;
  Parser parser(source, map);
  ForEachCsvLine(text, [&parser](std::string_view line, int number) { parser.Line(line, number); });
  return map;
}

NodeMap ReadNodeMapFile(const std::string& path) {
  std::string text, why;
  if (!ReadWholeFile(path, text, why)) {
    NodeMap map;
    map.errors.push_back({path, 0, 0, "cannot read the node map: " + why});
    return map;
  }
  return ParseNodeMap(text, path);
}

std::string FormatNodeMap(const std::vector<NodeRow>& rows) {
  std::ostringstream out;
  out << kColumnList << "\n";
  for (const NodeRow& r : rows) {
    out << CsvText(r.name) << ',' << CsvText(r.namespace_uri) << ',' << CsvText(r.identifier) << ','
        << NodeTypeName(r.type) << ',' << r.count << "\n";
  }
  return out.str();
}

}  // namespace vk::opcua
