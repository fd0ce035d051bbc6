#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vk {

/// Receives every run-time error report: number, description, source, the report
/// text and whether this is the first call after the sink was created.
/// The default writes one line per report to standard error.
struct ErrorSink {
  virtual ~ErrorSink() = default;
  virtual void ErrMessage(double number, const std::string& description, const std::string& source,
                          const std::string& text, bool first) = 0;
};

/// A file the control writes (a log file, the settings file) that could not be written,
/// or that works again after such a failure. The control goes on either way; this only
/// tells the people who run it.
struct FileFault {
  enum class Action { AppendLog, ShortenLog, WriteSettings };
  Action action = Action::AppendLog;
  std::string file;
  int error = 0;  // the errno of the failure; 0 when the file works again
  /// One line for people, e.g. "cannot append to the log file '/var/log/x.log': No space
  /// left on device; its lines are lost until it can be written".
  std::string Text() const;
};

/// A message box with only an OK button. Headless: a line on standard error.
struct MessageBox {
  virtual ~MessageBox() = default;
  virtual void ShowOk(const std::string& text) = 0;
};

/// Starts a program from an argument vector, never through a shell.
struct ProcessStarter {
  enum class WaitResult { Ended, TimedOut, Failed };
  virtual ~ProcessStarter() = default;
  /// A handle of the started process, or 0 when it could not be started.
  virtual int64_t Start(const std::vector<std::string>& argv) = 0;
  /// Waits up to `milliseconds` for the process to end. Failed for handle 0.
  virtual WaitResult WaitFor(int64_t handle, int milliseconds) = 0;
  virtual void Close(int64_t handle) = 0;
};

/// Where the control library lies: its folder and its file name without extension
/// (the folder of DI_Varkelon.so, "DI_Varkelon").
struct ModuleInfo {
  virtual ~ModuleInfo() = default;
  virtual std::string LibraryFolder() = 0;
  virtual std::string LibraryBaseName() = 0;
  /// The settings file: folder, separator, base name, ".ini" unless overridden.
  virtual std::string SettingsFile();
};

}  // namespace vk
