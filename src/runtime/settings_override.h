#pragma once

#include <memory>
#include <string>

#include "platform/services.h"

namespace vk::runtime {

/// Puts another settings file in place of the one beside the library, for as long as
/// it lives: Env().module then names `settings_file`, while the library folder (the
/// default log folder and the language files' home) stays the installed one. An empty
/// name changes nothing. The module installed before comes back when it goes, so
/// create it after the environment's module is set and destroy it in reverse order
/// of any other override.
class SettingsOverride {
 public:
  explicit SettingsOverride(const std::string& settings_file);
  ~SettingsOverride();
  SettingsOverride(const SettingsOverride&) = delete;
  SettingsOverride& operator=(const SettingsOverride&) = delete;

 private:
  ModuleInfo* previous_ = nullptr;
  std::unique_ptr<ModuleInfo> override_;
};

/// Sets the C library's LC_NUMERIC back to "C": a Qt application takes the whole
/// locale from the environment, and the control's number texts (values in the log,
/// settings written back) must read "2.5" in every locale. LC_TIME and the rest stay
/// as the environment set them.
void KeepNumbersInC();

}  // namespace vk::runtime
