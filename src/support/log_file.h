#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "control/records.h"
#include "support/context.h"

namespace vk {

/// Appends one line "kind; dd:mm:yyyy; hh:mm:ss; text" + CR LF to r.LogfileName
/// when `level` is not above r.LogfileLevel. An "E"/"e" kind turns the log-file
/// button red first, whatever the level. A text whose 3rd and 6th characters are
/// ":" loses its first 9 characters. The file is opened, appended and closed per
/// line, and shortened when it grows past r.LogfileSize x 1024 bytes. A line goes in
/// whole or not at all (a write cut short is taken back). Failures never reach the
/// error report or the caller; a file that cannot be written or shortened is told
/// once per cause through NoteFileFault (support/file_faults.h). `context` is
/// accepted and not used.
void SchreibeLogZeile(std::string_view text, const std::string& kind, int16_t level,
                      InterfaceStateRecord& r, const Context& context);

/// Drops the oldest tenth of the limit from `path`, cut at a line boundary, and
/// puts a "File size reduced" line first. Streams the file; never loses it: when
/// the temporary file cannot be made or written, the log stays as it was.
void BegrenzeLogDatei(InterfaceStateRecord& r, const std::string& path);

/// Called with the log's path after every shortening that replaced a log, so that a
/// host can count them; empty (the default): nobody is told. One for the process.
void SetLogShortenedObserver(std::function<void(const std::string& path)> observer);

}  // namespace vk
