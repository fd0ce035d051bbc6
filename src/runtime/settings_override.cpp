/*
 * Swaps the environment's module pointer for a wrapper that answers the settings file itself and
 * forwards the other queries to the module it wraps.
 */
#include "runtime/settings_override.h"

#include <clocale>

#include "platform/environment.h"

namespace vk::runtime {

namespace {

/// The installed module information with another settings file.
class SettingsFileModule : public ModuleInfo {
 public:
  SettingsFileModule(ModuleInfo& base, std::string file) : base_(base), file_(std::move(file)) {}
  std::string LibraryFolder() override { return base_.LibraryFolder(); }
  std::string LibraryBaseName() override { return base_.LibraryBaseName(); }
  std::string SettingsFile() override { return file_; }

 private:
  ModuleInfo& base_;
  std::string file_;
};

}  // namespace

SettingsOverride::SettingsOverride(const std::string& settings_file) {
  Environment& env = Env();
  previous_ = env.module;
  if (!settings_file.empty()) {
    // The installed module is dereferenced here, so it must be set before a non-empty name is
    // given.
    override_ = std::make_unique<SettingsFileModule>(*env.module, settings_file);
    env.module = override_.get();
  }
}

// The pointer goes back before `override_` is destroyed, so the environment never points at a
// freed wrapper.
SettingsOverride::~SettingsOverride() { Env().module = previous_; }

void KeepNumbersInC() { std::setlocale(LC_NUMERIC, "C"); }

}  // namespace vk::runtime
