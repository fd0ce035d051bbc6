#pragma once

#include <memory>
#include <string>
#include <vector>

#include "control/stamp.h"
#include "test.h"

namespace vk::test {

inline constexpr const char* kSystem11 = "$$$@RazoZovuriviz.System.11$$$";
inline constexpr const char* kSystem12 = "$$$@RazoZovuriviz.System.12$$$";
inline constexpr const char* kSystem13 = "$$$@RazoZovuriviz.System.13$$$";
inline constexpr const char* kSystem14 = "$$$@RazoZovuriviz.System.14$$$";

/// A Stamp on a fake surface, with a settings file in the test's folder and a
/// server whose station publishes well-formed arrays.
class StampTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    stamp = std::make_unique<Stamp>(surface);
  }
  void TearDown() override {
    server.during_call = nullptr;  // it may capture the test's locals
    stamp.reset();
    CoreTest::TearDown();
  }

  std::string SettingsFile() const { return module.folder + "/DI_Varkelon.ini"; }
  /// Writes the [General] section with the log in the test's folder plus `extra`.
  void WriteSettings(const std::string& extra = "") {
    WriteFile(SettingsFile(), "[General]\nLogfilePath=" + dir.path.string() + "\n" + extra);
  }

  /// Init for designation M1, station `number`, with the station's variables on
  /// the server and the PLC sized as a real station has them.
  void InitStation(int16_t number = 3, std::string designation = "M1") {
    PrepareVariables(number, designation);
    int16_t machine = 1;
    stamp->Init(number, machine, designation);
  }

  void PrepareVariables(int16_t number, const std::string& mb) {
    const std::string n = std::to_string(number);
    const std::string station = mb + "_StampInspection_" + n;
    const std::string plc_prefix = "Ch1." + mb + "_T_bstampin<.m" + mb + "_bsi_";
    FakePlc& p = Plc();
    for (const char* channel : {"data", "hand"}) {
      int size = std::string(channel) == "data" ? 50 : 10;
      p.vars[plc_prefix + channel + "zs" + n + ">"] = Value::Int16Zeros(size);
      p.vars[plc_prefix + channel + "vs" + n + ">"] = Value::Int16Zeros(size);
      p.vars[plc_prefix + channel + "zsauf" + n + ">"] = Value::Int16(0);
      p.vars[plc_prefix + channel + "vsauf" + n + ">"] = Value::Int16(0);
    }
    server.vars[station + "\\Data_ToPlc"] = Value::Int16Zeros(50);
    server.vars[station + "\\Handshake_ToPlc"] = Value::Int16Zeros(10);
    server.vars[station + "\\Data_FromPlc"] = Value::Int16Zeros(50);
    server.vars[station + "\\Handshake_FromPlc"] = Value::Int16Zeros(10);
  }

  /// Ticks the timer the way the platform does: only while it is enabled.
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(surface.timer.enabled) << "the timer is off at tick " << i;
      surface.timer.Tick();
    }
  }

  /// Status codes written to the PLC's status variable, in order.
  std::vector<int> StatusWrites() {
    std::vector<int> codes;
    for (auto& [name, value] : Plc().writes) {
      if (name == stamp->InterfaceState.StatusVariable) codes.push_back(value.ToInt16());
    }
    return codes;
  }

  std::vector<std::string> LogLines() { return ReadLines(stamp->InterfaceState.LogfileName); }

  /// Log line texts (after "kind; date; time; ") of the given kind.
  std::vector<std::string> LogTexts(const std::string& kind) {
    std::vector<std::string> texts;
    for (const std::string& line : LogLines()) {
      if (line.rfind(kind + "; ", 0) == 0 && line.size() >= 25) texts.push_back(line.substr(25));
    }
    return texts;
  }

  FakeSurface surface;
  std::unique_ptr<Stamp> stamp;
};

}  // namespace vk::test
