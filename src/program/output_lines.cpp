/*
 * Turns a text into one line of output and works out whether a stream leads to the journal.
 * PrintDiagnostic joins the two: the stream check decides whether OutputLine puts a priority in
 * front, and AppendOutputText blanks the control codes.
 */
#include "program/output_lines.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace vk::program {

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  uintmax_t device = 0, inode = 0;
  // Both numbers must parse; a malformed value counts as no journal.
  if (std::sscanf(journal_stream, "%ju:%ju", &device, &inode) != 2) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == device && static_cast<uintmax_t>(st.st_ino) == inode;
}

void AppendOutputText(std::string& line, std::string_view text) {
  // Plain characters go over in runs; only a control code is looked at alone.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // 0xC2 is held back because in UTF-8 it leads U+0080 to U+00BF: C2 9B becomes one blank, while
    // C2 A9 stays as it is.
    if (c >= 0x20 && c != 0x7F && c != 0xC2) continue;
    // U+0080 to U+009F, the control codes some terminals obey as well.
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
    if (c == 0xC2 && !c1) continue;
    line.append(text, run, i - run);
    line += ' ';
    if (c1) ++i;
    run = i + 1;
  }
  line.append(text, run);
}

std::string OutputLine(const std::string& text, Priority priority, bool to_journal) {
  std::string line;
  // Three more bytes hold a prefix such as "<6>".
  line.reserve(text.size() + 3);
  if (to_journal) line += "<" + std::to_string(static_cast<int>(priority)) + ">";
  AppendOutputText(line, text);
  return line;
}

void PrintDiagnostic(const std::string& text, Priority priority) {
  // Worked out at the first call and kept for the process.
  static const bool to_journal = IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"));
  std::fprintf(stderr, "%s\n", OutputLine(text, priority, to_journal).c_str());
}

}  // namespace vk::program
