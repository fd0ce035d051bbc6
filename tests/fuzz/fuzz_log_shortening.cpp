// The log shortening and the log writer on any content (the input is the log file; its
// size chooses the limit, 1 to 4 KiB, so the cut lies within it). The shortening keeps
// exactly what follows the line that holds the cut, after one "File size reduced" line;
// a line written with any text (here the log's first bytes) is one line.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "control/records.h"
#include "fuzz_support.h"
#include "support/log_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  vk::InterfaceStateRecord r;
  r.LogfileName = vk::fuzz::ScratchFile("Varkelon-M1_1.log");
  r.LogfileLevel = 3;
  r.LogfileSize = static_cast<int32_t>(1 + size % 4);

  vk::fuzz::Write(r.LogfileName, content);
  vk::BegrenzeLogDatei(r, r.LogfileName);
  std::string log = vk::fuzz::Read(r.LogfileName);
  size_t line_end = log.find("\r\n");
  vk::fuzz::Check(log.rfind("T; ", 0) == 0 && line_end != std::string::npos,
                  "the shortened log starts with a line");
  vk::fuzz::Check(log.substr(0, line_end).find("; File size reduced") != std::string::npos,
                  "the first line says the file was shortened");
  // The 1-based cut: a tenth of the limit, rounded; from there to its line's end goes too.
  const size_t cut = static_cast<size_t>(r.LogfileSize * 1024 / 10.0 + 0.5);
  const size_t lf = cut - 1 < content.size() ? content.find('\n', cut - 1) : std::string::npos;
  const std::string kept = lf == std::string::npos ? "" : content.substr(lf + 1);
  vk::fuzz::Check(log.substr(line_end + 2) == kept,
                  "the lines after the cut are kept as they were");
  vk::fuzz::Check(!std::filesystem::exists(r.LogfileName + ".tmp"), "no temporary file is left");

  // A line of any text, into an empty log: one line, ending in CR LF (a line longer than
  // the limit is shortened away at once, leaving the one "File size reduced" line).
  std::remove(r.LogfileName.c_str());
  vk::SchreibeLogZeile(content.substr(0, 3000), "K", 1, r, "Fuzz");
  log = vk::fuzz::Read(r.LogfileName);
  line_end = log.find("\r\n");
  vk::fuzz::Check(line_end != std::string::npos && line_end + 2 == log.size(),
                  "one line, ending in CR LF");
  vk::fuzz::Check(log.find('\n') == line_end + 1 && log.find('\r') == line_end,
                  "no line break inside the line");
  return 0;
}
