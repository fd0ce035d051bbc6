#include "support/file_faults.h"

#include <cerrno>
#include <cstdio>
#include <map>
#include <utility>

#include "platform/environment.h"

namespace vk {

namespace {

using Cause = std::pair<FileFault::Action, std::string>;

// The current error of each action and file that is failing now; 0 for a failure a
// host has told already, whose error is not known yet.
std::map<Cause, int>& Failing() {
  static std::map<Cause, int> failing;
  return failing;
}

void Tell(const FileFault& fault) {
  // A hook that fails must not take the log writer or a settings write with it.
  try {
    if (auto& hook = Env().file_fault) {
      hook(fault);
    } else {
      std::fprintf(stderr, "%s\n", fault.Text().c_str());
    }
  } catch (...) {
  }
}

}  // namespace

void NoteFileFault(FileFault::Action action, const std::string& file, int error) {
  if (error == 0) error = EIO;  // a failure without a reason is still a failure
  auto [it, added] = Failing().try_emplace({action, file}, error);
  if (!added) {
    const bool told = it->second == 0 || it->second == error;
    it->second = error;
    if (told) return;
  }
  Tell({action, file, error});
}

void NoteFileWorks(FileFault::Action action, const std::string& file) {
  auto& failing = Failing();
  if (failing.empty()) return;  // the common case: nothing to look up
  auto it = failing.find({action, file});
  if (it == failing.end()) return;
  failing.erase(it);
  Tell({action, file, 0});
}

void NoteFileFaultTold(FileFault::Action action, const std::string& file) {
  Failing().try_emplace({action, file}, 0);
}

void ForgetFileFaults() { Failing().clear(); }

}  // namespace vk
