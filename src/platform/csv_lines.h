#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

// The plain CSV files a person writes and the system reads (the Modbus tag map, the
// OPC UA node map): one row a line, fields split at commas, a field optionally quoted.

/// One field of a line: its text (unquoted), where it starts, whether it was quoted.
struct CsvField {
  std::string text;
  int column = 1;  // of its first character that is not a blank
  bool quoted = false;
};

/// Splits one line into fields; a field may be quoted ("a,b", "" for a quote), blanks
/// around fields are dropped. False with the column where the quoting goes wrong and
/// why.
bool SplitCsvFields(std::string_view line, std::vector<CsvField>& fields, int& bad_column,
                    std::string& why);

/// Where a header line does not name the columns `names` (`count` of them, the first
/// `required` needed, the rest optional; any case): the column of the first field that
/// differs (from 1), or 0 when it names them.
int HeaderFault(const std::vector<CsvField>& fields, const char* const* names, size_t count,
                size_t required);

/// Calls `line` for every line of `text` that holds a row (with its number from 1):
/// lines end in LF or CR LF, a UTF-8 mark at the start is skipped, and blank lines and
/// lines whose first non-blank character is '#' are skipped.
void ForEachCsvLine(std::string_view text,
                    const std::function<void(std::string_view line, int number)>& line);

/// `text` as a field that SplitCsvFields reads back as it is: quoted when it holds a
/// comma or a quote, is empty, starts with '#' or has blanks at an end.
std::string CsvText(const std::string& text);

/// The whole file; false with the reason (strerror) when it cannot be read.
bool ReadWholeFile(const std::string& path, std::string& text, std::string& why);

}  // namespace vk
