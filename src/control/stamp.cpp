/*
 * Runs one station's control from construction to shutdown: it binds the surface's events, reads
 * the settings, names the station's variables and log file, and starts the cycle. Construction
 * binds the handlers but leaves the timer off; Init fills InterfaceState, CurrentValues and
 * DataPoints and then makes the first tick itself. Those records are the state that the ticks, the
 * button commands and the language change share. Most steps run inside their own ErrorResponse or
 * Quietly call, so a failing step does not keep the next from running. Shutdown marks the control
 * as terminating, stops the timer, writes status 0 and releases the server objects; the destructor
 * repeats it before it unbinds the handlers.
 */
#include "control/stamp.h"

#include <cmath>

#include "control/identity.h"
#include "display/status_lines.h"
#include "platform/environment.h"
#include "platform/station_names.h"
#include "support/error_report.h"
#include "support/log_file.h"
#include "support/settings.h"

namespace vk {

namespace {

constexpr const char* kGeneral = "General";

// The log file's name takes the designation as one name component; a separator in
// it would point the log into another folder.
std::string FileNameComponent(std::string s) {
  // Only these two characters are replaced, one for one, so the length stays the same: "A/B"
  // becomes "A_B".
  for (char& c : s) {
    if (c == '/' || c == '\0') c = '_';
  }
  return s;
}

// One channel's names (StationNames), in the order the table lists them.
void FillEntry(DataPointEntry& e, const char* label, int16_t dimension,
               const std::string& from_plc_server, const std::string& to_plc_server,
               const std::string& zs, const std::string& zsauf, const std::string& vs,
               const std::string& vsauf) {
  // The zs names belong to the direction towards the PLC and the vs names to the direction from
  // it, while the server names come in the opposite order, from-PLC first. Swapped arguments would
  // still compile, since all are strings.
  e.Label = label;
  e.Dimension = dimension;
  e.FromPlcServerName = from_plc_server;
  e.ToPlcServerName = to_plc_server;
  e.ToPlcDataName = zs;
  e.ToPlcCounterName = zsauf;
  e.FromPlcDataName = vs;
  e.FromPlcCounterName = vsauf;
}

}  // namespace

std::string SettingsPath() { return Ref(Env().module).SettingsFile(); }

// With folder "/var/log", context "Varkelon", designation "M1" and number 1 this gives
// "/var/log/Varkelon-M1_1.log". Only the designation is cleaned; folder and context name go in as
// they are.
std::string LogfileNameFor(const std::string& folder, const std::string& context_name,
                           const std::string& designation, int16_t number) {
  return folder + "/" + context_name + "-" + FileNameComponent(designation) + "_" +
         std::to_string(number) + ".log";
}

// Must follow the same rules as Init: the same key, the same fallback to the library's folder, and
// the literal that UserControl_Initialize stores as the context name. If one side changes alone, a
// host checks or locks a different file from the one Init names.
std::string StationLogFile(const std::string& settings_file, const std::string& designation,
                           int16_t number) {
  std::string folder = LoadIniString(kGeneral, "LogfilePath", settings_file, false);
  if (folder.empty()) folder = Ref(Env().module).LibraryFolder();
  return LogfileNameFor(folder, "Varkelon", designation, number);
}

Stamp::Stamp(StampSurface& surface) : surface_(surface) {
  UserControl_Initialize();
  // The child controls' events reach their handlers; the timer stays disabled
  // until Init's first tick enables it.
  Quietly([&] { surface_.Timer().SetInterval(1000); });
  Quietly([&] { surface_.Timer().SetEnabled(false); });
  Quietly([&] { surface_.Timer().SetOnTick([this] { Timer_Timer(); }); });
  Quietly([&] { surface_.LevelButton().SetOnClick([this] { CommandLevel_Click(); }); });
  Quietly([&] { surface_.LogFileButton().SetOnClick([this] { CommandLogFile_Click(); }); });
  Quietly([&] { surface_.ResetButton().SetOnClick([this] { CommandReset_Click(); }); });
  Quietly([&] {
    surface_.Language().SetOnLanguageChange([this](int32_t id) { VWLanguage_LanguageChange(id); });
  });
}

Stamp::~Stamp() {
  ReportingScope reporting(this);
  // The destruction runs the shutdown once more; nothing may leave a destructor.
  ErrorResponse on(InterfaceState.ContextName, "UserControl_Terminate");
  on([&] { UserControl_Terminate(); });
  // The surface outlives the control: no event may reach it any more.
  Quietly([&] { surface_.Timer().SetEnabled(false); });
  // The handlers capture a bare this pointer, so each is cleared on its own, even if clearing
  // another fails.
  Quietly([&] { surface_.Timer().SetOnTick(nullptr); });
  Quietly([&] { surface_.LevelButton().SetOnClick(nullptr); });
  Quietly([&] { surface_.LogFileButton().SetOnClick(nullptr); });
  Quietly([&] { surface_.ResetButton().SetOnClick(nullptr); });
  Quietly([&] { surface_.Language().SetOnLanguageChange(nullptr); });
  // Needed again here because an error in the unguarded part of UserControl_Terminate skips the
  // release there.
  Quietly([&] { ReleaseConnection(); });
  // The thread's list of waiting ticks holds a plain pointer to this control, which must not stay
  // in it after destruction.
  DropWaitingTick();
}

void Stamp::UserControl_Initialize() { InterfaceState.ContextName = "Varkelon"; }

// Settings come first, then the identity and the names derived from it, then the log banner, the
// texts and the first tick. The order matters: the banner is written with the log settings and
// file name held in the record, and the language change needs the identity. The reference
// parameters are only read.
void Stamp::Init(int16_t& Nummer, int16_t& AktuelleMaschine, std::string& MaschinenBezeichnung,
                 bool) {
  ReportingScope reporting(this);
  InterfaceStateRecord& r = InterfaceState;
  const std::string message;  // Init reports its context followed by an empty message
  ErrorResponse on(r.ContextName, "InitLet");
  // The response keeps the address of message, which is therefore declared before it and outlives
  // it.
  on.set_detail(&message);
  const std::string settings = [&] {
    std::string s;
    on([&] { s = SettingsPath(); });
    return s;
  }();

  on([&] { r.LogfilePath = LoadIniString(kGeneral, "LogfilePath", settings, false); });
  if (on.test([&] { return r.LogfilePath.empty(); })) {
    on([&] { r.LogfilePath = Ref(Env().module).LibraryFolder(); });
  }
  on([&] { r.LogfileSize = LoadIniInteger(kGeneral, "LogfileSize", settings, false); });
  // Zero and negative sizes both become 100.
  if (on.test([&] { return r.LogfileSize < 1; })) r.LogfileSize = 100;
  on([&] { r.LogfileLevel = LoadIniInteger(kGeneral, "LogfileLevel", settings, false); });
  if (on.test([&] { return r.LogfileLevel < 1; })) r.LogfileLevel = 0;
  on([&] { surface_.LevelButton().SetCaption(std::to_string(r.LogfileLevel)); });
  on([&] {
    r.TimerNewConnection = LoadIniInteger(kGeneral, "TimerNewConnection", settings, false);
  });
  // Only negative values are replaced in the three timer settings; a 0 is kept as a setting of its
  // own.
  if (on.test([&] { return r.TimerNewConnection < 0; })) r.TimerNewConnection = 300;
  on([&] {
    r.TimerTestConnection = LoadIniInteger(kGeneral, "TimerTestConnection", settings, false);
  });
  if (on.test([&] { return r.TimerTestConnection < 0; })) r.TimerTestConnection = 10;
  on([&] { r.TimerTimeOut = LoadIniInteger(kGeneral, "TimerTimeOut", settings, false); });
  if (on.test([&] { return r.TimerTimeOut < 0; })) r.TimerTimeOut = 3;

  // These are plain pointers into the surface, one more reason why it must outlive the control.
  on([&] { r.IndicatorShape = &surface_.Indicator(); });
  on([&] { r.CommLineLabel = &surface_.CommText(); });
  on([&] { r.ErrorLineLabel = &surface_.ErrorText(); });
  on([&] { r.LogFileButton = &surface_.LogFileButton(); });

  CurrentValues.AktuelleMaschine = AktuelleMaschine;
  CurrentValues.MaschinenBezeichnung = MaschinenBezeichnung;
  CurrentValues.Nummer = Nummer;
  // Opens VWLanguage_LanguageChange, which returns early until this is set; the call further down
  // relies on it.
  CurrentValues.InitDone = true;

  const std::string& MB = MaschinenBezeichnung;
  const std::string N = std::to_string(Nummer);
  const StationNames names = StationNames::For(MB, Nummer);
  r.StationName = names.station;
  // Bounds both the banner loop below and the unsubscribing in ReleaseConnection, so it has to
  // match the number of entries filled here and stay within kDataPointSlots.
  r.DataPointCount = 2;

  on([&] {
    FillEntry(DataPoints(1), "Data", 49, names.data_from_plc, names.data_to_plc, names.data_zs,
              names.data_zsauf, names.data_vs, names.data_vsauf);
  });
  on([&] {
    FillEntry(DataPoints(2), "Hand", 9, names.hand_from_plc, names.hand_to_plc, names.hand_zs,
              names.hand_zsauf, names.hand_vs, names.hand_vsauf);
  });
  r.StatusVariable = names.status;
  Report().ReportHeading = "Razo Zovuriviz - Varkelon " + N;
  r.LogfileName = LogfileNameFor(r.LogfilePath, r.ContextName, MB, Nummer);
  Report().ReportFlagB = true;
  Report().ReportNumberF = 33023;

  auto banner = [&](const std::string& line) {
    on([&] { SchreibeLogZeile(line, "T", 0, r, "Init"); });
  };
  banner("");
  banner("######################## START #########################");
  banner(r.StationName);
  for (int i = 1; on.loop([&] { return i <= r.DataPointCount; }); ++i) {
    const DataPointEntry* e = nullptr;
    on([&] { e = &DataPoints(i); });
    // The pointer is still null when the lookup raised an error, which the response has already
    // handled; the loop ends rather than dereference it.
    if (e == nullptr) break;
    banner(e->Label);
    banner(std::to_string(e->Dimension));
    banner(e->FromPlcServerName);
    banner(e->ToPlcServerName);
    banner(e->ToPlcDataName);
    banner(e->ToPlcCounterName);
    banner(e->FromPlcDataName);
    banner(e->FromPlcCounterName);
  }
  banner("");

  // Taken once, so AbsoluteHoehe returns the height at Init even if the surface is resized later.
  on([&] { r.ControlHeight = Value::Double(surface_.HeightTwips()).ToInt32(); });
  int32_t language = 0;
  on([&] { language = surface_.Language().LanguageId(); });
  on([&] { VWLanguage_LanguageChange(language); });
  // The same starting step that RunReset sets, in place before the tick that acts on it.
  r.Step = 10;
  r.StepTicks = 0;
  // A control already shutting down gets no first tick, so its timer is not started again.
  if (!r.Terminating) on([&] { Timer_Timer(); });
}

// Start and Refresh do nothing, yet Invoke still requires and converts their argument.
void Stamp::Start(bool) {}

void Stamp::Refresh(bool&) {}

int32_t Stamp::AbsoluteHoehe() {
  ReportingScope reporting(this);
  ErrorResponse on(InterfaceState.ContextName, "AbsoluteHoeheGet");
  return InterfaceState.ControlHeight;
}

void Stamp::Terminate(bool&) {
  ReportingScope reporting(this);
  ErrorResponse on(InterfaceState.ContextName, "Terminate");
  on([&] { UserControl_Terminate(); });
}

void Stamp::UserControl_Terminate() {
  InterfaceStateRecord& r = InterfaceState;
  // Unguarded: an error here leaves the shutdown and reaches the caller.
  r.Terminating = true;
  // A tick still waiting for its turn is dropped, as the disabled timer would not
  // have delivered it.
  DropWaitingTick();
  surface_.Timer().SetEnabled(false);
  // An error here or in the line above leaves the function before the release; Connected then
  // stays true and the destructor releases the objects.
  r.StatusVariable.Write(Value::Int16(0));
  // From here on every error is ignored.
  if (r.Connected) ReleaseConnection();
  r.Connected = false;
}

// Unsubscribes while the data access object still exists, then drops the instance, the data access
// and, last, the runtime. Each step is contained by itself, so the function can run again with
// nothing connected, as it does in the destructor after a normal shutdown. Before Init the count
// is 0 and the loop is skipped.
void Stamp::ReleaseConnection() {
  InterfaceStateRecord& r = InterfaceState;
  for (int i = 1; i <= r.DataPointCount; ++i) {
    Quietly([&] { Ref(Orvi_ObjDataAccess.get()).Unsubscribe(DataPoints(i).ToPlcServerName); });
  }
  Quietly([&] { r.ServerInstance.reset(); });
  Quietly([&] { Orvi_ObjDataAccess.reset(); });
  Quietly([&] { r.ServerRuntime.reset(); });
}

// The id is ignored: the texts are fetched anew from the selector, so Init can call this with 0
// when reading the language failed.
void Stamp::VWLanguage_LanguageChange(int32_t) {
  ReportingScope reporting(this);
  InterfaceStateRecord& r = InterfaceState;
  ErrorResponse on(r.ContextName, "VWLanguage_LanguageChange");
  const Context& ctx = on.context();
  if (!CurrentValues.InitDone) return;
  LanguageSelector* language = nullptr;
  on([&] { language = &surface_.Language(); });
  // Designation "M1" and number 1 give "@Varkelon.M1.Part1.0".
  const std::string key = "@Varkelon." + CurrentValues.MaschinenBezeichnung + ".Part" +
                          std::to_string(CurrentValues.Nummer) + ".0";
  std::string heading;
  on([&] { heading = Ref(language).GetText(key); });
  on([&] { surface_.Heading().SetText(r.StationName + " - " + heading); });
  // The stored inputs are copied: the line procedures store into the same fields.
  const std::string error_input = r.ErrorLineInput;
  // The line is composed again from its stored input, time and number, so a change of language
  // does not give an old error a new time.
  on([&] {
    SetzeFehlerZeile(error_input, r.ErrorLineTime, r.ErrorLineNumber, -1, true, r, ctx, language);
  });
  const std::string comm_input = r.CommLineInput;
  on([&] { SetzeKommZeile(comm_input, r.CommLineTime, -1, true, r, ctx, language); });
}

Value Stamp::Invoke(int32_t dispid, std::vector<Value>& args) {
  // Runs before args is indexed, so a short list raises an error instead of reading past its end.
  auto need = [&](size_t n) {
    if (args.size() < n) throw RuntimeError(449, "Argument not optional");
  };
  switch (dispid) {
    case identity::kDispIdInit: {
      need(3);
      int16_t nummer = args[0].ToInt16();
      int16_t maschine = args[1].ToInt16();
      std::string bezeichnung = args[2].ToText();
      // The fourth argument is optional and counts as false when absent; any nonzero number, such
      // as -1, is true.
      Init(nummer, maschine, bezeichnung, args.size() > 3 && args[3].ToDouble() != 0);
      return Value();
    }
    case identity::kDispIdStart:
      need(1);
      Start(args[0].ToDouble() != 0);
      return Value();
    case identity::kDispIdAbsoluteHoehe:
      return Value::Int32(AbsoluteHoehe());
    case identity::kDispIdRefresh: {
      need(1);
      bool v = args[0].ToDouble() != 0;
      Refresh(v);
      return Value();
    }
    case identity::kDispIdTerminate: {
      need(1);
      bool v = args[0].ToDouble() != 0;
      Terminate(v);
      return Value();
    }
    default:
      Raise(err::kNotSupported);
  }
}

}  // namespace vk
