#include "common/exchange_runtime.h"

#include "common/host_run.h"

#include <clocale>
#include <cstdio>
#include <filesystem>

#include "platform/environment.h"
#include "platform/language/language_setting.h"

namespace vk::host {

namespace {

/// The installed module information with another settings file.
class SettingsFileOverride : public ModuleInfo {
 public:
  SettingsFileOverride(ModuleInfo& base, std::string file) : base_(base), file_(std::move(file)) {}
  std::string LibraryFolder() override { return base_.LibraryFolder(); }
  std::string LibraryBaseName() override { return base_.LibraryBaseName(); }
  std::string SettingsFile() override { return file_; }

 private:
  ModuleInfo& base_;
  std::string file_;
};

}  // namespace

ExchangeRuntime::ExchangeRuntime(const std::string& settings_file) {
  // Qt set every category from the environment; the numbers must not follow it.
  std::setlocale(LC_NUMERIC, "C");
  Environment& env = Env();
  previous_module_ = env.module;
  if (!settings_file.empty()) {
    settings_override_ = std::make_unique<SettingsFileOverride>(*env.module, settings_file);
    env.module = settings_override_.get();
  }
  // A PLC object of an earlier backend must not survive into this one.
  ReleasePlcForThisThread();
  env.server = &world_;
  env.plc_factory = world_.PlcFactory();
  QObject::connect(&process_timer_, &QTimer::timeout,
                   [this] { process_.Advance(process_timer_.interval() / 1000.0); });
}

ExchangeRuntime::~ExchangeRuntime() {
  process_timer_.stop();
  Environment& env = Env();
  ReleasePlcForThisThread();
  env.plc_factory = nullptr;
  if (env.server == &world_) env.server = nullptr;
  env.module = previous_module_;
}

std::string ExchangeRuntime::LanguageFolder() {
  return (std::filesystem::path(Env().module->LibraryFolder()) / "lang").string();
}

std::string ExchangeRuntime::LoadLanguages() {
  std::string error;
  if (!languages_.LoadFolder(LanguageFolder(), error)) return error;
  ChooseStartingLanguage(languages_, Env().module->SettingsFile());
  return "";
}

void ExchangeRuntime::AddStation(const StationOption& station) {
  process_.AddStation(station.designation, station.number);
}

namespace {

void PrintWrite(const char* what, const std::string& name, const Value& value) {
  PrintOutputLine(std::string(what) + " write " + name + " = " + value.Describe());
}

}  // namespace

void ExchangeRuntime::TraceWrites() {
  world_.on_plc_write = [](const std::string& name, const Value& value) {
    PrintWrite("PLC", name, value);
  };
  world_.on_server_write = [](const std::string& name, const Value& value) {
    PrintWrite("Server", name, value);
  };
  // A write the simulation refused on command shows too, so a trace explains the
  // error line that follows it.
  world_.on_write_refused = [](const char* side, const std::string& name, const Value& value) {
    PrintOutputLine(std::string(side) + " write " + name + " = " + value.Describe() +
                    " refused (simulated fault)");
  };
}

void ExchangeRuntime::StartProcess(int interval_ms) {
  process_timer_.setInterval(interval_ms);
  process_timer_.start();
}

}  // namespace vk::host
