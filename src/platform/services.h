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
