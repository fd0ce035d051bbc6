#pragma once

#include <cstdint>
#include <string>

#include "platform/value.h"

namespace vk {

// Profile-file access with the observable behaviour of the Windows functions:
// case-insensitive section and key, first match wins, blanks around keys and
// values trimmed, LF or CR LF line ends, a line of a key without '=' is that key
// with an empty value, a file saved as UTF-16 with a byte-order mark reads (as
// UTF-8) like any other. Writes create the file, the section or the key as needed
// and rewrite only the one line, keeping every other line and comment and the
// file's encoding. Nothing is kept open between calls.
namespace profile {
/// The integer of the entry, or `fallback` when file, section or key is missing or
/// the value is empty. A sign, then "0x" (hexadecimal), "0o" (octal), "0b" (binary)
/// or decimal; the digits up to the first that does not belong count ("12abc" reads
/// 12, "0x800" 2048, "-0b11" -3), a non-number reads 0.
int32_t GetInt(const std::string& section, const std::string& key, int32_t fallback,
               const std::string& file);
/// The entry's text cut to `size` - 1 characters, or `fallback` with trailing
/// blanks removed; returns the number of characters copied into `out`.
int32_t GetString(const std::string& section, const std::string& key, const std::string& fallback,
                  std::string& out, int32_t size, const std::string& file);
/// Writes key=value; true when written. The file is replaced as a whole (a failure
/// leaves the old one), only where writing it would be allowed (a read-only file or
/// mount fails the write), and keeps its owner, group and mode (a write that cannot
/// keep them fails). Text that would make other entries is refused. A failure of the
/// file is told through NoteFileFault (support/file_faults.h).
bool WriteString(const std::string& section, const std::string& key, const std::string& value,
                 const std::string& file);
}  // namespace profile

/// Reads an integer entry, default -1, truncated to 16 bits. With `report_missing`
/// a -1 shows "File '...' or Section [...] or Entry '...' not found".
int16_t LoadIniInteger(const std::string& section, const std::string& key, const std::string& file,
                       bool report_missing);

/// Reads a string entry (at most 254 characters); missing gives the empty text.
std::string LoadIniString(const std::string& section, const std::string& key,
                          const std::string& file, bool report_missing);

/// Writes a value as text by its type (numbers, strings, Booleans as "true"/"false");
/// other kinds show "Ini Save:  wrong data type" and write an empty value. Returns
/// a 16-bit integer value, non-zero when the entry was written.
Value SaveIni(const Value& value, const std::string& section, const std::string& key,
              const std::string& file);

}  // namespace vk
