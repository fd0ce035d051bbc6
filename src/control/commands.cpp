// The operator's three buttons and the program start used by the log-file command.

#include <algorithm>
#include <limits>

#include "control/stamp.h"
#include "display/indicator.h"
#include "platform/environment.h"
#include "support/error_report.h"
#include "support/log_file.h"
#include "support/settings.h"

namespace vk {

namespace {

// The editor command from the settings ("Editor" in "General"), split into words
// and never run through a shell; the log file is one more argument, so a path with
// blanks or shell characters stays one path.
std::vector<std::string> EditorCommand(const std::string& log_file) {
  std::vector<std::string> argv =
      SplitCommandLine(LoadIniString("General", "Editor", SettingsPath(), false));
  if (argv.empty()) argv.push_back("xdg-open");
  argv.push_back(log_file);
  return argv;
}

}  // namespace

void Stamp::CommandLevel_Click() {
  ReportingScope reporting(this);
  InterfaceStateRecord& r = InterfaceState;
  ErrorResponse on(r.ContextName, "CommandLevel_Click");
  on([&] {
    if (r.LogfileLevel == std::numeric_limits<int16_t>::max()) Raise(err::kOverflow);
    r.LogfileLevel = static_cast<int16_t>(r.LogfileLevel + 1);
  });
  if (on.test([&] { return r.LogfileLevel > 3; })) r.LogfileLevel = 0;
  on([&] { surface_.LevelButton().SetCaption(std::to_string(r.LogfileLevel)); });
  on([&] { SaveIni(Value::Int16(r.LogfileLevel), "General", "LogfileLevel", SettingsPath()); });
}

void Stamp::CommandLogFile_Click() {
  ReportingScope reporting(this);
  // Waiting for the editor inside a tick would hold the timer off, and so the whole
  // cycle, until the editor is closed: the command waits for the tick to end.
  if (busy_depth_ > 0) {
    deferred_.push_back(Command::LogFile);
    return;
  }
  RunLogFileCommand();
}

void Stamp::RunLogFileCommand() {
  InterfaceStateRecord& r = InterfaceState;
  ErrorResponse on(r.ContextName, "CommandLogFile_Click");
  on([&] { surface_.LogFileButton().SetBackColor(kColourButtonGrey); });
  on([&] { StarteProgramm(EditorCommand(r.LogfileName), surface_.Pump()); });
}

void Stamp::CommandReset_Click() {
  ReportingScope reporting(this);
  // A Reset clicked inside a running tick or notification (the connection attempt
  // and the display let events run) would release the server objects under it: it
  // waits for the tick or notification to end.
  if (busy_depth_ > 0) {
    deferred_.push_back(Command::Reset);
    return;
  }
  RunReset();
}

bool Stamp::reset_pending() const {
  return std::find(deferred_.begin(), deferred_.end(), Command::Reset) != deferred_.end();
}

void Stamp::RunDeferredCommands() {
  while (busy_depth_ == 0 && !deferred_.empty()) {
    Command command = deferred_.front();
    deferred_.erase(deferred_.begin());
    // A command clicked before a shutdown that came in the same tick would restart
    // the cycle or hold the host's exit on an editor.
    if (InterfaceState.Terminating) continue;
    if (command == Command::Reset) RunReset();
    if (command == Command::LogFile) RunLogFileCommand();
  }
}

void Stamp::RunReset() {
  InterfaceStateRecord& r = InterfaceState;
  ErrorResponse on(r.ContextName, "CommandReset_Click");
  const Context& ctx = on.context();
  on([&] { surface_.ResetButton().SetEnabled(false); });
  on([&] { surface_.Timer().SetEnabled(false); });
  r.State = 0;
  r.ErrorStatus = 0;
  PreviousValues.StatusCode = -1;
  r.Step = 10;
  r.StepTicks = 0;
  r.FullTransfer = false;
  on([&] { surface_.LogFileButton().SetBackColor(kColourButtonGrey); });
  on([&] { SchreibeLogZeile("Reset", "S", 0, r, ctx); });
  if (r.Connected) ReleaseConnection();
  r.Connected = false;
  on([&] { Timer_Timer(); });
}

void StarteProgramm(const std::vector<std::string>& argv, MessagePump& pump) {
  ProcessStarter& processes = Ref(Env().processes);
  int64_t process = processes.Start(argv);
  while (processes.WaitFor(process, 100) == ProcessStarter::WaitResult::TimedOut) {
    pump.ProcessPending();
  }
  processes.Close(process);
}

std::vector<std::string> SplitCommandLine(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      size_t end = command.find('\'', i + 1);
      if (end == std::string::npos)
        throw RuntimeError(err::kInvalidCall, "Unterminated quote in command");
      word += command.substr(i + 1, end - i - 1);
      i = end;
      in_word = true;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < command.size() && command[j] != '"'; ++j) {
        if (command[j] == '\\' && j + 1 < command.size() &&
            std::string("\"\\$`").find(command[j + 1]) != std::string::npos) {
          ++j;
        }
        word += command[j];
      }
      if (j >= command.size())
        throw RuntimeError(err::kInvalidCall, "Unterminated quote in command");
      i = j;
      in_word = true;
    } else if (c == '\\' && i + 1 < command.size()) {
      word += command[++i];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

}  // namespace vk
