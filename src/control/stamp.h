#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "control/records.h"
#include "platform/surface.h"
#include "platform/value.h"
#include "support/context.h"

namespace vk {

/// The data interface between a packing machine's PLC and one inspection station,
/// with the small operator surface that shows its state.
///
/// A host creates one Stamp per station on a surface (which must outlive it), sets
/// Init once, and sets Terminate before it destroys the control. From then on the
/// control runs on its cycle timer, the server's notifications, its buttons and the
/// language selector's change event, all on the UI thread. No run-time error leaves
/// a public member or a handler: errors go to the error report (ErrMessage).
class Stamp {
 public:
  /// Creates the control on its surface (UserControl_Initialize) and binds the
  /// timer, the buttons and the language selector to their handlers.
  explicit Stamp(StampSurface& surface);
  /// The control's destruction: runs the shutdown once more, contained.
  ~Stamp();
  Stamp(const Stamp&) = delete;
  Stamp& operator=(const Stamp&) = delete;

  // The members of _Stamp.
  void Init(int16_t& Nummer, int16_t& AktuelleMaschine, std::string& MaschinenBezeichnung,
            bool new_value = false);
  void Start(bool new_value);
  void Refresh(bool& new_value);
  int32_t AbsoluteHoehe();
  void Terminate(bool& new_value);

  /// The dispatch entry: calls the member with dispatch id `dispid`. Property puts
  /// take their arguments in `args` (Init: Nummer, AktuelleMaschine,
  /// MaschinenBezeichnung, new value); by-reference arguments are converted in
  /// place. AbsoluteHoehe returns a 32-bit value, the puts return empty. An unknown
  /// id or unconvertible arguments raise a RuntimeError (438 / 13, 449).
  Value Invoke(int32_t dispid, std::vector<Value>& args);

  // Event handlers; public so that hosts and tests can raise them directly.
  /// The tick. Ticks never nest on a thread: a tick that falls due while another
  /// control's tick runs (through a pump in it) waits and runs once that tick has
  /// ended, once however often it fell due meanwhile; a control that shuts down
  /// before then drops it.
  void Timer_Timer();
  void Orvi_ObjDataAccess_Notify(const std::string& name);
  void CommandLevel_Click();
  void CommandLogFile_Click();
  void CommandReset_Click();
  void VWLanguage_LanguageChange(int32_t language);
  void UserControl_Initialize();
  /// The shutdown. Steps 1 to 3 are unguarded: an error there leaves this call
  /// (Terminate reports it; the destructor contains it).
  void UserControl_Terminate();

  // The control's records, open for hosts' displays and tests.
  StationRecord CurrentValues;
  StationRecord PreviousValues;
  DataPointTable DataPoints;
  InterfaceStateRecord InterfaceState;
  std::unique_ptr<OrviDataAccess> Orvi_ObjDataAccess;

  StampSurface& surface() { return surface_; }
  /// True while a connection attempt runs (it lets events run inside it).
  bool connecting() const { return connecting_; }
  /// True while a Reset clicked inside a running tick or notification (both let
  /// events run) waits for it to end.
  bool reset_pending() const;
  /// True while this control's tick waits for another control's tick to end.
  bool tick_waiting() const { return tick_waiting_; }

 private:
  /// The tick's steps, evaluation and display (Timer_Timer without the turn rule).
  void RunTick();
  /// Runs the ticks that waited for a turn, in the order they fell due, until none
  /// waits; each as a tick of its own.
  static void RunWaitingTicks();
  void DropWaitingTick();
  void SchrittStart();
  void SchrittNeueVerbindung(const Context& context);
  void RunReset();
  void RunLogFileCommand();
  /// Runs the commands that waited for the tick or notification to end; dropped
  /// once the control is shutting down.
  void RunDeferredCommands();
  void ReleaseConnection();
  void BindNotify();

  StampSurface& surface_;
  enum class Command { Reset, LogFile };
  bool connecting_ = false;
  int busy_depth_ = 0;  // ticks and notifications running, nested through pumps
  std::vector<Command> deferred_;
  bool tick_waiting_ = false;
  std::list<Stamp*>::iterator waiting_at_;  // in the thread's waiting ticks, while waiting
};

/// Starts `argv` (never through a shell) and returns when the program has ended,
/// letting `pump` run every 100 ms meanwhile; returns at once when it cannot start.
void StarteProgramm(const std::vector<std::string>& argv, MessagePump& pump);

/// Splits a command setting into words as a shell would (blanks separate, single
/// and double quotes group, backslash escapes), without running any shell.
/// Raises error 5 for an unterminated quote.
std::vector<std::string> SplitCommandLine(const std::string& command);

/// The settings file of the control (the installed ModuleInfo's SettingsFile()).
std::string SettingsPath();

/// The log file's name as Init builds it: `folder`, "/", the context name, "-", the
/// designation (a '/' in it as '_'), "_", the number, ".log".
std::string LogfileNameFor(const std::string& folder, const std::string& context_name,
                           const std::string& designation, int16_t number);

/// The log file a station's Init will name from `settings_file` (its LogfilePath,
/// else the library's folder), so a host can check or lock it before Init.
std::string StationLogFile(const std::string& settings_file, const std::string& designation,
                           int16_t number);

}  // namespace vk
