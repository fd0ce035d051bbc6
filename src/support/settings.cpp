#include "support/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/environment.h"
#include "platform/runtime_error.h"
#include "platform/text.h"
#include "support/error_report.h"

namespace vk {

namespace profile {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only ASCII letters fold: the file's bytes carry no code page we could trust.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

struct Line {
  std::string text;    // without its line end
  std::string ending;  // "\r\n", "\n" or "" (the last line of a file without a final newline)
};

std::vector<Line> SplitLines(const std::string& content) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    if (nl == std::string::npos) {
      lines.push_back({content.substr(pos), ""});
      break;
    }
    bool crlf = nl > pos && content[nl - 1] == '\r';
    size_t end = crlf ? nl - 1 : nl;
    lines.push_back({content.substr(pos, end - pos), crlf ? "\r\n" : "\n"});
    pos = nl + 1;
  }
  return lines;
}

enum class LineKind { Other, Section, Entry };

struct Parsed {
  LineKind kind = LineKind::Other;
  std::string_view name;   // section name or key, trimmed
  std::string_view value;  // entry value, trimmed
};

// Blank lines, comments (';' or '#'), a '[' without ']' and text without '=' are
// all "other": never matched, always kept as they are.
Parsed Classify(std::string_view line) {
  Parsed p;
  std::string_view t = Trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '#') return p;
  if (t.front() == '[') {
    size_t close = t.find(']');
    if (close == std::string_view::npos) return p;
    p.kind = LineKind::Section;
    p.name = Trim(t.substr(1, close - 1));
    return p;
  }
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return p;
  p.name = Trim(t.substr(0, eq));
  if (p.name.empty()) return p;
  p.kind = LineKind::Entry;
  p.value = Trim(t.substr(eq + 1));
  return p;
}

Parsed ClassifyAt(const std::vector<Line>& lines, size_t i) {
  std::string_view text = lines[i].text;
  if (i == 0 && text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
  return Classify(text);
}

struct Location {
  bool section_found = false;
  size_t section_line = 0;
  size_t section_end = 0;  // the index after the section's last line
  bool key_found = false;
  size_t key_line = 0;
  std::string_view key;  // the key as the file spells it
  std::string_view value;
};

// Only the first section of the name counts, and in it the first entry of the key.
Location Find(const std::vector<Line>& lines, std::string_view section, std::string_view key) {
  Location at;
  for (size_t i = 0; i < lines.size(); ++i) {
    Parsed p = ClassifyAt(lines, i);
    if (at.section_found) {
      if (p.kind == LineKind::Section) {
        at.section_end = i;
        return at;
      }
      if (!at.key_found && p.kind == LineKind::Entry && EqualsNoCase(p.name, key)) {
        at.key_found = true;
        at.key_line = i;
        at.key = p.name;
        at.value = p.value;
      }
    } else if (p.kind == LineKind::Section && EqualsNoCase(p.name, section)) {
      at.section_found = true;
      at.section_line = i;
    }
  }
  at.section_end = lines.size();
  return at;
}

// The whole file; false when it is missing or cannot be read.
bool ReadWhole(const std::string& file, std::string& out) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  char buf[8192];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// The stored value of the entry, with one pair of matching quotes removed.
bool GetValue(const std::string& section, const std::string& key, const std::string& file,
              std::string& value) {
  std::string_view s = Trim(section), k = Trim(key);
  if (s.empty() || k.empty()) return false;
  std::string content;
  if (!ReadWhole(file, content)) return false;
  std::vector<Line> lines = SplitLines(content);
  Location at = Find(lines, s, k);
  if (!at.key_found) return false;
  std::string_view v = at.value;
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  value.assign(v);
  return true;
}

bool HasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// Whether a section, key and value can be written without changing the meaning of
// other lines: a line break or a stray ']' or '=' would make new sections or keys.
bool Writable(std::string_view section, std::string_view key, std::string_view value) {
  using namespace std::string_view_literals;
  const std::string_view breaks = "\r\n\0"sv;
  if (section.empty() || HasAny(section, breaks) || HasAny(section, "]")) return false;
  if (key.empty() || HasAny(key, breaks) || HasAny(key, "=")) return false;
  if (key.front() == '[' || key.front() == ';' || key.front() == '#') return false;
  return !HasAny(value, breaks);
}

bool WriteAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes beside the target and renames over it, so that a failure at any point
// leaves the old file whole.
bool ReplaceFile(const fs::path& target, const std::string& content, mode_t mode) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace

int32_t GetInt(const std::string& section, const std::string& key, int32_t fallback,
               const std::string& file) {
  std::string value;
  if (!GetValue(section, key, file, value) || value.empty()) return fallback;
  size_t i = 0;
  bool negative = false;
  if (value[0] == '+' || value[0] == '-') {
    negative = value[0] == '-';
    ++i;
  }
  // Unsigned, so that an endless row of digits wraps instead of overflowing.
  uint32_t n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    n = n * 10u + static_cast<uint32_t>(value[i] - '0');
  }
  return static_cast<int32_t>(negative ? 0u - n : n);
}

int32_t GetString(const std::string& section, const std::string& key, const std::string& fallback,
                  std::string& out, int32_t size, const std::string& file) {
  out.clear();
  if (size <= 0) return 0;
  std::string value;
  if (!GetValue(section, key, file, value)) {
    size_t end = fallback.find_last_not_of(' ');
    value = end == std::string::npos ? std::string() : fallback.substr(0, end + 1);
  }
  size_t room = static_cast<size_t>(size) - 1;
  out = value.substr(0, room);
  return static_cast<int32_t>(out.size());
}

bool WriteString(const std::string& section, const std::string& key, const std::string& value,
                 const std::string& file) {
  std::string_view s = Trim(section), k = Trim(key);
  if (!Writable(s, k, value)) return false;

  // Write through a link to the file it names, so the link stays a link.
  std::error_code ec;
  fs::path target = file;
  if (fs::is_symlink(target, ec)) {
    target = fs::weakly_canonical(target, ec);
    if (ec) return false;
  }
  std::string content;
  mode_t mode = 0644;
  fs::file_status st = fs::status(target, ec);
  if (fs::exists(st)) {
    // A file we cannot read must not be replaced by one holding only this entry.
    if (!fs::is_regular_file(st) || !ReadWhole(target.string(), content)) return false;
    mode = static_cast<mode_t>(st.permissions() & fs::perms::mask);
  } else if (ec && ec != std::errc::no_such_file_or_directory) {
    return false;
  }

  std::vector<Line> lines = SplitLines(content);
  // New lines take the file's own line end; a new file gets the platform's.
  size_t first_nl = content.find('\n');
  std::string eol = first_nl != std::string::npos && first_nl > 0 && content[first_nl - 1] == '\r'
                        ? "\r\n"
                        : "\n";
  std::string entry = std::string(k) + "=" + value;

  Location at = Find(lines, s, k);
  if (at.key_found) {
    lines[at.key_line].text = std::string(at.key) + "=" + value;
  } else if (at.section_found) {
    // At the end of the section, ahead of the blank lines that part it from the next.
    size_t pos = at.section_end;
    while (pos > at.section_line + 1 && Trim(lines[pos - 1].text).empty()) --pos;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(pos), Line{entry, eol});
  } else {
    if (!lines.empty() && !Trim(lines.back().text).empty()) {
      if (lines.back().ending.empty()) lines.back().ending = eol;
      lines.push_back({"", eol});
    }
    lines.push_back({"[" + std::string(s) + "]", eol});
    lines.push_back({entry, eol});
  }
  // A line that had been the unterminated last one may now have lines after it.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].ending.empty()) lines[i].ending = eol;
  }

  std::string out;
  out.reserve(content.size() + entry.size() + s.size() + 8);
  for (const Line& line : lines) out += line.text + line.ending;
  return ReplaceFile(target, out, mode);
}

}  // namespace profile

namespace {

MessageBox& Box() {
  MessageBox* box = Env().message_box;
  if (box == nullptr) Raise(err::kObjectNotSet);
  return *box;
}

std::string NotFoundText(const std::string& section, const std::string& key,
                         const std::string& file) {
  return "File '" + file + "' or Section [" + section + "] or Entry '" + key + "' not found";
}

template <class T>
std::string ShortestText(T v) {
  if (v == 0) return "0";  // also -0
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The entry text of a value by its kind; other kinds are refused with a message.
std::string IniText(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Int16:
    case Value::Kind::Int32:
    case Value::Kind::Byte:
      return std::to_string(static_cast<long long>(value.ToDouble()));
    case Value::Kind::Single:
      return ShortestText(static_cast<float>(value.ToDouble()));
    case Value::Kind::Double:
      return ShortestText(value.ToDouble());
    case Value::Kind::String:
      return value.ToText();
    case Value::Kind::Boolean:
      return value.ToDouble() != 0 ? "true" : "false";
    default:
      Box().ShowOk("Ini Save:  wrong data type");
      return "";
  }
}

}  // namespace

int16_t LoadIniInteger(const std::string& section, const std::string& key, const std::string& file,
                       bool report_missing) {
  ErrorResponse on("LoadIniInteger");
  int16_t number = 0;
  on([&] { number = static_cast<int16_t>(profile::GetInt(section, key, -1, file)); });
  if (on.test([&] { return number == -1 && report_missing; })) {
    on([&] { Box().ShowOk(NotFoundText(section, key, file)); });
  }
  return number;
}

std::string LoadIniString(const std::string& section, const std::string& key,
                          const std::string& file, bool report_missing) {
  ErrorResponse on("LoadIniString");
  std::string buffer;
  const std::string fallback(255, ' ');
  int16_t count = 0;
  on([&] {
    count = static_cast<int16_t>(profile::GetString(section, key, fallback, buffer, 255, file));
  });
  if (on.test([&] { return count == 0 && report_missing; })) {
    on([&] { Box().ShowOk(NotFoundText(section, key, file)); });
  }
  std::string result;
  on([&] { result = buffer.substr(0, count > 0 ? static_cast<size_t>(count) : 0); });
  return result;
}

Value SaveIni(const Value& value, const std::string& section, const std::string& key,
              const std::string& file) {
  ErrorResponse on("SaveIni");
  std::string text;
  on([&] { text = IniText(value); });
  on([&] { text = std::string(Trim(text, " ")); });
  int16_t written = 0;
  on([&] { written = profile::WriteString(section, key, text, file) ? 1 : 0; });
  return Value::Int16(written);
}

}  // namespace vk
