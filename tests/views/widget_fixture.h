#pragma once

// What the panel's and the views' widget tests start from: the control's files (log,
// settings) in a scratch folder, and the runtime on the simulation with the shipped
// texts.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/environment.h"
#include "platform/qt/qt_test_app.h"
#include "platform/runtime_error.h"
#include "runtime/alarm_keeper.h"
#include "runtime/qt/exchange_runtime.h"
#include "test.h"

namespace vk::test {

class SimulationWidgets {
 protected:
  /// The runtime on the simulation (or the backends `server` and `plc` name, else the
  /// settings' choice), its texts in `language`, on the settings file `settings` (empty:
  /// one of its own, with the log in the scratch folder).
  void StartRuntime(const std::string& language, const std::string& settings = "",
                    const std::string& server = "", const std::string& plc = "") {
    if (previous_module_ == nullptr) {
      module.folder = dir.path.string();
      previous_module_ = Env().module;
      Env().module = &module;
    }
    if (settings.empty()) {
      WriteFile(ini, "[General]\r\nLogfilePath=" + dir.path.string() + "\r\n");
    }
    runtime.reset();
    runtime = std::make_unique<runtime::ExchangeRuntime>(settings.empty() ? ini : settings);
    std::string error;
    if (!server.empty() || !plc.empty() || !settings.empty()) {
      ASSERT_TRUE(runtime->SelectBackends(server, plc, error)) << error;
    }
    ASSERT_TRUE(runtime->languages().LoadFolder(qttest::ShippedLanguageFolder(), error)) << error;
    ASSERT_TRUE(runtime->languages().SetCurrent(language));
  }
  /// The runtime goes, and the environment is as it was.
  void StopRuntime() {
    runtime.reset();
    if (previous_module_ != nullptr) Env().module = previous_module_;
    previous_module_ = nullptr;
  }
  /// The PLC's connection failing for the keeper, as a watched call tells it.
  void PlcFails() {
    runtime->keeper().SetPlcLink("127.0.0.1:1502");
    runtime->keeper().SetCallsWatched(true);
    const RuntimeError refused(1101, "PLC not reachable: 127.0.0.1:1502: Connection refused",
                               "Modbus");
    runtime->keeper().PlcCall(&refused);
  }

  TempDir dir;
  FakeModule module;
  std::string ini = dir.File("panel.ini");
  std::unique_ptr<runtime::ExchangeRuntime> runtime;

 private:
  ModuleInfo* previous_module_ = nullptr;
};

}  // namespace vk::test
