#pragma once

// A connected station with its two channels named as Init names them (machine M1,
// station 3), for the transfer tests.

#include <memory>
#include <string>
#include <vector>

#include "display/status_lines.h"
#include "support/log_file.h"
#include "test.h"
#include "transfer/transfers.h"

namespace vk::test {

inline constexpr const char* kCaller = "Varkelon.Timer_Timer";
inline constexpr const char* kDataToPlc = "M1_StampInspection_3\\Data_ToPlc";
inline constexpr const char* kHandToPlc = "M1_StampInspection_3\\Handshake_ToPlc";
inline constexpr const char* kDataFromPlc = "M1_StampInspection_3\\Data_FromPlc";
inline constexpr const char* kHandFromPlc = "M1_StampInspection_3\\Handshake_FromPlc";
inline constexpr const char* kDataZs = "Ch1.M1_T_bstampin<.mM1_bsi_datazs3>";
inline constexpr const char* kDataZsAuf = "Ch1.M1_T_bstampin<.mM1_bsi_datazsauf3>";
inline constexpr const char* kDataVs = "Ch1.M1_T_bstampin<.mM1_bsi_datavs3>";
inline constexpr const char* kDataVsAuf = "Ch1.M1_T_bstampin<.mM1_bsi_datavsauf3>";
inline constexpr const char* kHandZs = "Ch1.M1_T_bstampin<.mM1_bsi_handzs3>";
inline constexpr const char* kHandZsAuf = "Ch1.M1_T_bstampin<.mM1_bsi_handzsauf3>";
inline constexpr const char* kHandVs = "Ch1.M1_T_bstampin<.mM1_bsi_handvs3>";
inline constexpr const char* kHandVsAuf = "Ch1.M1_T_bstampin<.mM1_bsi_handvsauf3>";

/// An Int16 array of `count` elements first, first + 1, ...
inline Value Ramp(int count, int first = 0) {
  std::vector<Value> v;
  for (int i = 0; i < count; ++i) v.push_back(Value::Int16(static_cast<int16_t>(first + i)));
  return Value::Array(std::move(v));
}

/// An Int16 array of `count` elements whose first two carry a 32-bit order counter
/// as element 0 x 65536 + element 1, both signed, the rest `fill`.
inline Value Record(int32_t counter, int count, int fill = 7) {
  std::vector<Value> v(static_cast<size_t>(count), Value::Int16(static_cast<int16_t>(fill)));
  const int64_t high = (int64_t{counter} + 32768) >> 16;
  v[0] = Value::Int16(static_cast<int16_t>(high));
  v[1] = Value::Int16(static_cast<int16_t>(int64_t{counter} - high * 65536));
  return Value::Array(std::move(v));
}

class TransferTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    access = server.CreateDataAccess();
    server.calls.clear();

    r.DataPointCount = 2;
    r.State = 1;
    // An unusual time-out, so a call that passes a constant instead shows.
    r.TimerTimeOut = 7;
    r.StationName = "M1_StampInspection_3";
    r.LogfileName = dir.File("Varkelon-M1_3.log");
    r.LogfileLevel = 3;
    r.LogfileSize = 1000;
    DataPointEntry& d = table(1);
    d.Label = "Data";
    d.ToPlcServerName = kDataToPlc;
    d.FromPlcServerName = kDataFromPlc;
    d.ToPlcDataName = kDataZs;
    d.ToPlcCounterName = kDataZsAuf;
    d.FromPlcDataName = kDataVs;
    d.FromPlcCounterName = kDataVsAuf;
    d.Dimension = 49;
    DataPointEntry& h = table(2);
    h.Label = "Hand";
    h.ToPlcServerName = kHandToPlc;
    h.FromPlcServerName = kHandFromPlc;
    h.ToPlcDataName = kHandZs;
    h.ToPlcCounterName = kHandZsAuf;
    h.FromPlcDataName = kHandVs;
    h.FromPlcCounterName = kHandVsAuf;
    h.Dimension = 9;
  }

  /// The context texts of the reports made, without the report heading.
  std::vector<std::string> ReportContexts() const {
    const std::string heading = ReportText(ReportState{}, "");
    std::vector<std::string> out;
    for (const Report& rep : reports) {
      out.push_back(rep.text.rfind(heading, 0) == 0 ? rep.text.substr(heading.size()) : rep.text);
    }
    return out;
  }

  std::vector<double> ReportNumbers() const {
    std::vector<double> out;
    for (const Report& rep : reports) out.push_back(rep.number);
    return out;
  }

  /// The log file's trace lines ("T; ...") and no others.
  std::vector<std::string> TraceLines() const {
    std::vector<std::string> out;
    for (const std::string& line : ReadLines(r.LogfileName)) {
      if (line.rfind("T; ", 0) == 0) out.push_back(line);
    }
    return out;
  }

  std::vector<std::string> PlcWriteNames() {
    std::vector<std::string> out;
    for (const auto& w : Plc().writes) out.push_back(w.first);
    return out;
  }

  std::vector<std::string> ServerWriteNames() const {
    std::vector<std::string> out;
    for (const auto& w : server.writes) out.push_back(w.first);
    return out;
  }

  std::unique_ptr<OrviDataAccess> access;
  InterfaceStateRecord r;
  DataPointTable table;
  FakeLanguage language;
};

}  // namespace vk::test
