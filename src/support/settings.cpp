#include "support/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/environment.h"
#include "platform/posix_file.h"
#include "platform/runtime_error.h"
#include "platform/text.h"
#include "support/error_report.h"
#include "support/file_faults.h"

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

// Blank lines, comments (';' or '#'), a '[' without ']' and a line whose key would be
// empty are "other": never matched, always kept as they are. A line without '=' is a key
// with an empty value, as the profile functions take it.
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
  p.name = Trim(t.substr(0, eq));
  if (p.name.empty()) return p;
  p.kind = LineKind::Entry;
  if (eq != std::string_view::npos) p.value = Trim(t.substr(eq + 1));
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

enum class Encoding { Bytes, Utf16Le, Utf16Be };

// A settings file's text. A file saved as UTF-16 with a byte-order mark (as Windows
// editors save it) reads as UTF-8 without its mark; any other file is its bytes.
struct FileText {
  std::string text;
  Encoding encoding = Encoding::Bytes;
  bool exact = true;  // false: an odd last byte or a lone surrogate, read as U+FFFD
};

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point of the UTF-8 sequence at `i` and its length; false when it is none
// (a stray byte, cut short, overlong, a surrogate, beyond U+10FFFF).
bool NextUtf8(std::string_view s, size_t i, uint32_t& cp, size_t& length) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    length = 1;
    return true;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    cp = c & 0x07u;
  } else {
    return false;
  }
  if (i + length > s.size()) return false;
  for (size_t k = 1; k < length; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (d & 0x3Fu);
  }
  if (length == 3 && cp < 0x800) return false;
  if (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
  return cp < 0xD800 || cp > 0xDFFF;
}

FileText Decode(const std::string& bytes) {
  FileText t;
  const bool little = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
                      static_cast<unsigned char>(bytes[1]) == 0xFE;
  const bool big = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
                   static_cast<unsigned char>(bytes[1]) == 0xFF;
  if (!little && !big) {
    t.text = bytes;
    return t;
  }
  t.encoding = little ? Encoding::Utf16Le : Encoding::Utf16Be;
  auto unit = [&](size_t i) -> uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little ? (a | (b << 8u)) : ((a << 8u) | b);
  };
  t.text.reserve(bytes.size());
  size_t i = 2;
  for (; i + 1 < bytes.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(t.text, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
      t.exact = false;
    }
    AppendUtf8(t.text, u);
  }
  if (i < bytes.size()) {
    AppendUtf8(t.text, 0xFFFD);
    t.exact = false;
  }
  return t;
}

// `text` in the file's own encoding, UTF-16 with its mark again; false when it is to be
// UTF-16 and is no valid UTF-8.
bool Encode(const std::string& text, Encoding encoding, std::string& out) {
  if (encoding == Encoding::Bytes) {
    out = text;
    return true;
  }
  out.clear();
  out.reserve(2 + 2 * text.size());
  auto put = [&](uint32_t u) {
    const char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
    out += encoding == Encoding::Utf16Le ? low : high;
    out += encoding == Encoding::Utf16Le ? high : low;
  };
  put(0xFEFF);
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t length = 0;
    if (!NextUtf8(text, i, cp, length)) return false;
    i += length;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  return true;
}

// The stored value of the entry, with one pair of matching quotes removed.
bool GetValue(const std::string& section, const std::string& key, const std::string& file,
              std::string& value) {
  std::string_view s = Trim(section), k = Trim(key);
  if (s.empty() || k.empty()) return false;
  std::string bytes;
  // A FIFO or a device at its name reads as missing, at once: nothing waits on a writer.
  if (ReadRegularFile(file, bytes) != 0) return false;
  const std::string content = Decode(bytes).text;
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

// The number at the start of a value as the profile functions read it: a sign, then
// "0x" for hexadecimal, "0o" for octal, "0b" for binary, else decimal digits (a leading 0
// alone is no octal mark); reading ends at the first character that is no digit of the
// base, so "12abc" is 12 and a non-number 0.
int32_t ProfileInteger(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    ++i;
  }
  uint32_t base = 10;
  if (text.size() >= i + 2 && text[i] == '0') {
    switch (text[i + 1]) {
      case 'x':
        base = 16;
        break;
      case 'o':
        base = 8;
        break;
      case 'b':
        base = 2;
        break;
      default:
        break;
    }
    if (base != 10) i += 2;
  }
  // Unsigned, so that an endless row of digits wraps instead of overflowing.
  uint32_t n = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    if (digit >= base) break;
    n = n * base + digit;
  }
  return static_cast<int32_t>(negative ? 0u - n : n);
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

// Writes beside the target and renames over it, so that a failure at any point leaves
// the old file whole. Both names are taken relative to the folder's descriptor, and the
// new file is made with O_EXCL under a random name. The new file takes the old one's
// owner, group and mode (a new file gets 0644); a write that cannot keep them is not
// made. 0, or the errno.
int ReplaceFile(int folder, const std::string& name, const std::string& content,
                const struct stat* old) {
  std::string temp;
  int fd = MakeTemporaryFileAt(folder, "." + name + ".", temp);
  if (fd < 0) return errno;
  int error = 0;
  auto step = [&error](bool ok) {
    if (!ok && error == 0) error = errno != 0 ? errno : EIO;
    return ok;
  };
  struct stat made {};
  bool ok = step(::fstat(fd, &made) == 0);
  if (ok && old != nullptr && (made.st_uid != old->st_uid || made.st_gid != old->st_gid)) {
    ok = step(::fchown(fd, old->st_uid, old->st_gid) == 0);
  }
  // After the owner: a change of owner clears the set-user and set-group bits.
  const mode_t mode = old != nullptr ? (old->st_mode & 07777) : 0644;
  ok = ok && step(::fchmod(fd, mode) == 0) && step(WriteAll(fd, content)) && step(::fsync(fd) == 0);
  ok = step(::close(fd) == 0) && ok;
  ok = ok && step(::renameat(folder, temp.c_str(), folder, name.c_str()) == 0);
  if (!ok) {
    ::unlinkat(folder, temp.c_str(), 0);
    return error;
  }
  int dir = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}

// The new content of `text` with section `s` holding k=value, every other line kept.
std::string WithEntry(const std::string& content, std::string_view s, std::string_view k,
                      const std::string& value) {
  std::vector<Line> lines = SplitLines(content);
  // New lines take the file's own line end; a new file gets the platform's.
  size_t first_nl = content.find('\n');
  std::string eol = first_nl != std::string::npos && first_nl > 0 && content[first_nl - 1] == '\r'
                        ? "\r\n"
                        : "\n";
  std::string entry = std::string(k) + "=" + value;

  Location at = Find(lines, s, k);
  if (at.key_found) {
    // Also a line of the key alone, which now gets its value.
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
  return out;
}

// Where a write of `file` goes: through a link to the file it names, so the link stays
// a link, but only through links that nobody else can have put there (IsTrustedLink);
// the file may lie in a folder others can write to. 0, or ELOOP for a link refused.
int WriteTarget(fs::path& target) {
  for (int depth = 0; depth < 8; ++depth) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    if (!IsTrustedLink(target.string())) return ELOOP;
    std::error_code ec;
    fs::path next = fs::read_symlink(target, ec);
    if (ec) return ec.value();
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return ELOOP;
}

// Writes the entry; 0, or the errno of what failed. A file that cannot be read or
// written as it is, is left as it is.
int WriteEntry(fs::path target, std::string_view s, std::string_view k, const std::string& value,
               bool& refused) {
  if (const int error = WriteTarget(target); error != 0) return error;
  const int folder = OpenFolder(FolderOf(target.string()));
  if (folder < 0) return errno;
  const std::string name = NameIn(target.string());
  // The file is replaced, not written, but only where writing it would be allowed (a
  // file made read-only stays as it is), and only a regular file, read through the
  // same descriptor (a link or a FIFO put there meanwhile is refused, not followed).
  int error = 0;
  struct stat old {};
  bool exists = false;
  FileText file;
  const int fd = OpenRegularFile(folder, name, {.access = O_RDWR});
  if (fd < 0) {
    if (errno != ENOENT) error = errno;
  } else {
    exists = true;
    std::string bytes;
    // A file we cannot read must not be replaced by one holding only this entry.
    if (::fstat(fd, &old) != 0) error = errno;
    if (error == 0) error = ReadAll(fd, bytes);
    ::close(fd);
    file = Decode(bytes);
    // Rewriting would change what cannot be read back as it was.
    if (error == 0 && !file.exact) error = EILSEQ;
  }
  std::string out;
  if (error == 0 && !Encode(WithEntry(file.text, s, k, value), file.encoding, out)) {
    refused = true;  // text that has no UTF-16 form: no fault of the file
  } else if (error == 0) {
    error = ReplaceFile(folder, name, out, exists ? &old : nullptr);
  }
  ::close(folder);
  return error;
}

}  // namespace

int32_t GetInt(const std::string& section, const std::string& key, int32_t fallback,
               const std::string& file) {
  std::string value;
  if (!GetValue(section, key, file, value) || value.empty()) return fallback;
  return ProfileInteger(value);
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
  bool refused = false;
  const int error = WriteEntry(file, s, k, value, refused);
  if (refused) return false;
  if (error != 0) {
    NoteFileFault(FileFault::Action::WriteSettings, file, error);
    return false;
  }
  NoteFileWorks(FileFault::Action::WriteSettings, file);
  return true;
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
