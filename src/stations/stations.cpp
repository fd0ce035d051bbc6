/*
 * Turns station texts into StationOption records, one text at a time or from a panel file.
 * ReadPanelFile checks the file through ReadableFile, drops comments and blank lines and hands
 * each remaining line to ParseStation, which splits it at the colons and checks the fields. The
 * first bad line ends the reading. Both write their result only on success, so the caller's data
 * survives a failure unchanged.
 */
#include "stations/stations.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

#include "platform/text.h"

namespace vk::stations {

namespace {

namespace fs = std::filesystem;

// Accepts a whole decimal field only: "12x", "+5" and an empty field fail. Parsing into an int
// first lets 40000 be refused by the range test instead of wrapping. `out` is set only on success.
bool ParseInt16(const std::string& field, int16_t& out) {
  int value = 0;
  const char* end = field.data() + field.size();
  auto [ptr, ec] = std::from_chars(field.data(), end, value);
  if (ec != std::errc() || ptr != end || field.empty()) return false;
  if (value < INT16_MIN || value > INT16_MAX) return false;
  out = static_cast<int16_t>(value);
  return true;
}

// An empty text passes here, so ParseStation tests for that first.
bool SafeDesignation(const std::string& d) {
  for (char c : d) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool ReadableFile(const std::string& path, const std::string& what, std::string& error) {
  std::error_code ec;
  // The status follows links, so a link to a regular file passes. Testing the type before opening
  // keeps a FIFO from blocking the open.
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    error = "cannot read the " + what + " " + Quoted(path) + ": no such file";
    return false;
  }
  if (!fs::is_regular_file(st)) {
    error = "cannot read the " + what + " " + Quoted(path) + ": not a regular file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read the " + what + " " + Quoted(path) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool ParseStation(const std::string& text, StationOption& out, std::string& error) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t colon = text.find(':', start);
    // Without a further colon the count exceeds what is left, and substr stops at the end of the
    // text. "M1:1:" gives a third, empty field, which ParseInt16 then refuses.
    fields.emplace_back(Trim(std::string_view(text).substr(start, colon - start)));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  const std::string form = " (expected DESIGNATION:NUMBER[:MACHINE], e.g. M1:1)";
  if (fields.size() < 2 || fields.size() > 3) {
    error = "malformed station " + Quoted(text) + form;
    return false;
  }
  StationOption s;
  s.designation = fields[0];
  if (s.designation.empty()) {
    error = "malformed station " + Quoted(text) + ": the designation is empty" + form;
    return false;
  }
  if (!SafeDesignation(s.designation)) {
    error = "malformed station " + Quoted(text) +
            ": a designation holds only letters, digits, '_', '-' and '.'";
    return false;
  }
  if (!ParseInt16(fields[1], s.number)) {
    error = "malformed station " + Quoted(text) +
            ": the number must be an integer from -32768 to 32767";
    return false;
  }
  if (fields.size() == 3 && !ParseInt16(fields[2], s.machine)) {
    error = "malformed station " + Quoted(text) +
            ": the machine must be an integer from -32768 to 32767";
    return false;
  }
  out = std::move(s);
  return true;
}

bool ReadPanelFile(const std::string& path, std::vector<StationOption>& out, std::string& error,
                   std::vector<int>* lines) {
  if (!ReadableFile(path, "panel file", error)) return false;
  std::ifstream in(path, std::ios::binary);
  std::vector<StationOption> stations;
  std::vector<int> numbers;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // A Windows editor's "Unicode" is UTF-16: every other byte is a NUL.
    if ((number == 1 && (line.rfind("\xFF\xFE", 0) == 0 || line.rfind("\xFE\xFF", 0) == 0)) ||
        line.find('\0') != std::string::npos) {
      error = "the panel file " + Quoted(path) +
              " is UTF-16 text (or binary); save it as UTF-8 or plain ASCII text";
      return false;
    }
    // Left in place, the mark would count as part of the first designation and SafeDesignation
    // would refuse it.
    if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // a UTF-8 mark
    std::string content(Trim(std::string_view(line).substr(0, line.find('#'))));
    if (content.empty()) continue;
    StationOption s;
    std::string why;
    if (!ParseStation(content, s, why)) {
      error = Quoted(path) + " line " + std::to_string(number) + ": " + why;
      return false;
    }
    stations.push_back(std::move(s));
    numbers.push_back(number);
  }
  // getline ends the loop at the end of the file and on a read error alike; without this test a
  // partly read list would pass as complete.
  if (in.bad()) {
    error = "cannot read the panel file " + Quoted(path);
    return false;
  }
  if (stations.empty()) {
    error = "the panel file " + Quoted(path) + " holds no station";
    return false;
  }
  // Appended, so entries from earlier calls stay; duplicates are not looked for. `lines` grows in
  // step with `out`.
  out.insert(out.end(), stations.begin(), stations.end());
  if (lines) lines->insert(lines->end(), numbers.begin(), numbers.end());
  return true;
}

std::string StationLabel(const StationOption& station) {
  return station.designation + ":" + std::to_string(station.number);
}

std::vector<StationOption> DemoStations() { return {{"M1", 1, 0}, {"M1", 2, 0}}; }

}  // namespace vk::stations
