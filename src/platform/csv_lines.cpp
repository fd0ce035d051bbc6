/*
 * Turns small comma-separated texts into rows and fields and back. A text loaded by ReadWholeFile
 * goes through ForEachCsvLine, which hands out numbered rows; SplitCsvFields then cuts a row into
 * fields, and HeaderFault can check the first of them against expected names. CsvText goes the
 * other way and quotes just what the two readers would otherwise change or skip. No state is kept
 * between calls.
 */
#include "platform/csv_lines.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vk {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Appends to `fields` without clearing it, and a failure leaves the fields already split in place.
// An empty line gives one empty field, and "a," gives two, since the loop runs once more after a
// comma.
bool SplitCsvFields(std::string_view line, std::vector<CsvField>& fields, int& bad_column,
                    std::string& why) {
  size_t i = 0;
  for (;;) {
    CsvField f;
    while (i < line.size() && IsBlank(line[i])) ++i;
    f.column = static_cast<int>(i) + 1;
    if (i < line.size() && line[i] == '"') {
      f.quoted = true;
      size_t open = i++;
      bool closed = false;
      while (i < line.size()) {
        if (line[i] == '"') {
          // A doubled quote is one quote of the text, so this test must come before the closing
          // one: "a""b" in quotes gives a"b.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            f.text += '"';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        f.text += line[i++];
      }
      if (!closed) {
        bad_column = static_cast<int>(open) + 1;
        why = "a quote is opened here and not closed";
        return false;
      }
      while (i < line.size() && IsBlank(line[i])) ++i;
      if (i < line.size() && line[i] != ',') {
        bad_column = static_cast<int>(i) + 1;
        why = "text after the closing quote (a quote inside a quoted field is written \"\")";
        return false;
      }
    } else {
      size_t end = line.find(',', i);
      if (end == std::string_view::npos) end = line.size();
      size_t last = end;
      while (last > i && IsBlank(line[last - 1])) --last;
      f.text = std::string(line.substr(i, last - i));
      i = end;
    }
    fields.push_back(std::move(f));
    if (i >= line.size()) return true;
    ++i;  // the comma
  }
}

int HeaderFault(const std::vector<CsvField>& fields, const char* const* names, size_t count,
                size_t required) {
  // Runs to the longer of the fields and the required names, so a missing name and a surplus field
  // are both found. With two required names and one field, i = 1 fails and the last field's column
  // is returned.
  for (size_t i = 0; i < fields.size() || i < required; ++i) {
    bool same = i < fields.size() && i < count;
    if (same) {
      // Compared by length first: a field may hold any byte, a NUL among them.
      const std::string& text = fields[i].text;
      const std::string_view name(names[i]);
      same = text.size() == name.size() &&
             std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
               // Only the field is lowered, so `names` must be in lower case.
               return std::tolower(static_cast<unsigned char>(a)) == b;
             });
    }
    if (!same) {
      if (i < fields.size()) return fields[i].column;
      return fields.empty() ? 1 : fields.back().column;
    }
  }
  return 0;
}

void ForEachCsvLine(std::string_view text,
                    const std::function<void(std::string_view line, int number)>& line) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view one = text.substr(start, end - start);
    start = end + 1;
    // Counted before the skips below, so numbers match the lines of the file.
    ++number;
    if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
    size_t first = 0;
    while (first < one.size() && (IsBlank(one[first]) || one[first] == '\r')) ++first;
    if (first == one.size() || one[first] == '#') continue;
    line(one, number);
  }
}

std::string CsvText(const std::string& text) {
  // The empty test comes first because front() and back() need a character. A leading '#' is
  // quoted since ForEachCsvLine would skip a row starting with it.
  bool quote = text.empty() || text.find_first_of(",\"") != std::string::npos ||
               IsBlank(text.front()) || IsBlank(text.back()) || text.front() == '#';
  if (!quote) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool ReadWholeFile(const std::string& path, std::string& text, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = std::strerror(errno);
    return false;
  }
  text.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    why = "read error";
    return false;
  }
  return true;
}

}  // namespace vk
