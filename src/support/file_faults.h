#pragma once

#include <string>

#include "platform/services.h"

namespace vk {

// The faults of the files the control writes, told through Env().file_fault once per
// cause: a full disk costs one report per file, not one per line. A cause is the file,
// the action and the error; the same failure is told again only after the action has
// succeeded in between, and then its end is told once too. UI thread only, like the
// log writer and the settings writes that call these.

/// `action` on `file` failed with `error` (an errno value, not 0).
void NoteFileFault(FileFault::Action action, const std::string& file, int error);

/// `action` on `file` succeeded; ends an earlier fault of it, if there was one.
void NoteFileWorks(FileFault::Action action, const std::string& file);

/// A host has told the failure of `action` on `file` in words of its own (a check
/// before the first line): the failure that follows is not told again, its end is.
void NoteFileFaultTold(FileFault::Action action, const std::string& file);

/// Forgets every fault, so the next one is told again (for tests and hosts that start
/// over).
void ForgetFileFaults();

}  // namespace vk
