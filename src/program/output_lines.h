#pragma once

#include <string>
#include <string_view>

namespace vk::program {

// The hosts' output, one line per event. Under systemd standard output and error go
// to the journal, which reads a line's priority from a "<N>" in front of it.

/// The syslog priorities the hosts use.
enum class Priority { Error = 3, Warning = 4, Info = 6 };

/// True when `fd` is the stream to the journal that systemd described in
/// JOURNAL_STREAM ("DEVICE:INODE", passed as `journal_stream`; null: none).
bool IsJournalStream(int fd, const char* journal_stream);

/// `text` as one line of output: every control character (line breaks, tabs, the
/// escape that starts a terminal's colour code) becomes a blank, since a text may come
/// from outside; for the journal the priority's "<N>" goes first. No line end.
std::string OutputLine(const std::string& text, Priority priority, bool to_journal);
/// `text` appended to `line` as OutputLine shows it (control characters as blanks).
void AppendOutputText(std::string& line, std::string_view text);

/// Prints one line on standard error (messages of the program itself).
void PrintDiagnostic(const std::string& text, Priority priority);

}  // namespace vk::program
