#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/plc_name.h"
#include "platform/runtime_error.h"
#include "platform/server.h"
#include "platform/surface.h"
#include "platform/value.h"

namespace vk {

/// The station's identity as Init received it, and a status code. Created empty.
struct StationRecord {
  int16_t Nummer = 0;
  int16_t AktuelleMaschine = 0;  // stored, never read
  std::string MaschinenBezeichnung;
  int16_t StatusCode = 0;  // previous-values: -1 forces the next write
  bool InitDone = false;
};

/// One channel of the exchange ("Data" or "Hand"), both directions.
struct DataPointEntry {
  std::string Label;
  // The PLC variables' names, each with its handle on the PLC object (see PlcName).
  PlcName FromPlcCounterName;
  PlcName ToPlcCounterName;
  PlcName FromPlcDataName;
  PlcName ToPlcDataName;
  std::string FromPlcServerName;
  std::string ToPlcServerName;
  int16_t Dimension = 0;
  Value FromPlcBuffer;
  Value ToPlcData;
  Value FromPlcData;
  Value ToPlcBuffer;
};

/// A fixed table indexed 1 to N, as the original's arrays; an index outside it
/// raises error 9.
template <class T, int N>
class OneBased {
 public:
  T& operator()(int i) {
    if (i < 1 || i > N) Raise(err::kSubscript);
    return items_[static_cast<size_t>(i - 1)];
  }
  const T& operator()(int i) const {
    if (i < 1 || i > N) Raise(err::kSubscript);
    return items_[static_cast<size_t>(i - 1)];
  }
  static constexpr int size() { return N; }

 private:
  std::array<T, N> items_{};
};

inline constexpr int kDataPointSlots = 5;
using DataPointTable = OneBased<DataPointEntry, kDataPointSlots>;

/// Everything else the procedures share, in the original's field order. Created
/// empty: numbers 0, strings empty, Booleans false, references empty.
struct InterfaceStateRecord {
  int16_t DataPointCount = 0;
  std::unique_ptr<OrviServerInstance> ServerInstance;
  std::unique_ptr<OrviServerRuntime> ServerRuntime;
  bool Connected = false;
  int16_t ErrorStatus = 0;
  int16_t State = 0;
  std::string ContextName;
  bool Terminating = false;
  std::string ErrorLineInput;
  std::string ErrorLineKeyText;
  std::string ErrorLineShown;
  std::string ErrorLineKey;
  std::string ErrorLineLastKey;
  DateTime ErrorLineTime = 0;
  int16_t ErrorLineNumber = 0;
  std::string CommLineInput;
  std::string CommLineKeyText;
  std::string CommLineShown;
  std::string CommLineKey;
  std::string CommLineLastKey;
  DateTime CommLineTime = 0;
  std::string StationName;
  ::vk::IndicatorShape* IndicatorShape = nullptr;
  TextLabel* CommLineLabel = nullptr;
  TextLabel* ErrorLineLabel = nullptr;
  CommandButton* LogFileButton = nullptr;
  std::string LogfilePath;
  std::string LogfileName;
  int32_t LogfileSize = 0;
  int16_t LogfileLevel = 0;
  int32_t ControlHeight = 0;
  int16_t TimerNewConnection = 0;
  int16_t TimerTestConnection = 0;
  int16_t TimerTimeOut = 0;
  OneBased<double, kDataPointSlots> LastFromPlcCounter;
  int16_t Step = 0;
  int16_t StepTicks = 0;
  bool FullTransfer = false;
  PlcName StatusVariable;
  /// Set by the transfer to the PLC when the PLC refused an array; the next data
  /// step then makes the full transfer, as after a reconnection, so the record is
  /// not left waiting for a notification that may never come.
  bool ToPlcWriteFailed = false;
  /// The error label's text as the display composed it last (date and time, a blank,
  /// the shown line), and the time and line it was composed of: composed anew only
  /// when either changed, so that an unchanged tick builds no text.
  std::string ErrorLineDisplay;
  DateTime ErrorLineDisplayTime = 0;
  std::string ErrorLineDisplayOf;
};

}  // namespace vk
