#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "platform/runtime_error.h"
#include "platform/services.h"
#include "support/context.h"

namespace vk {

class Stamp;

/// The module-level state of the error report, shared by every control of the
/// process (the last Init wins).
struct ReportState {
  std::string ReportHeading;
  bool ReportFlagB = false;
  int32_t ReportNumberF = 0;
  std::unique_ptr<ErrorSink> ReportObject;
  int16_t ReportCount = 0;
};

ReportState& Report();

/// The central error report. The sink is created on the first report of the
/// process (through Env().error_sink_factory) and kept; a sink that cannot be
/// created or whose call fails loses the report, and nothing is retried.
void ErrMessage(double number, const std::string& description, const std::string& source,
                const std::string& context);

/// The report text: "###U:heading### ###B:flag### ###F:number###" + context.
std::string ReportText(const ReportState& state, const std::string& context);

/// The error response of a procedure, one statement at a time:
///
///   ErrorResponse on(context, "Procedure");    // its context: context + ".Procedure"
///   on([&] { statement; });                    // fails -> reported, next statement
///   if (on.test([&] { return condition; })) {} // fails -> first branch runs
///   for (...; on.loop([&] { return i <= n; }); ...)  // fails -> the loop ends
///
/// A report carries the error's number, description and source and the context
/// text: the context, or with a detail set, the context, a blank and the detail. The
/// context is written out only for a report (see Context).
class ErrorResponse {
 public:
  /// The response of `procedure` called in `caller`'s context; `caller` must outlive it.
  ErrorResponse(const Context& caller, const char* procedure) : context_(caller, procedure) {}
  /// The response under `context` as it is (a starting context).
  explicit ErrorResponse(const Context& context) : context_(context) {}

  const Context& context() const { return context_; }

  /// Reports as context + " " + *detail from now on (the transfers' message text,
  /// Init's empty message). The pointee must outlive this object.
  void set_detail(const std::string* detail) { detail_ = detail; }

  std::string ContextText() const {
    std::string text = context_.Text();
    if (detail_) text += " " + *detail_;
    return text;
  }

  /// Runs one statement; a failure is reported and swallowed. True if it succeeded.
  template <class F>
  bool operator()(F&& statement) {
    try {
      std::forward<F>(statement)();
      return true;
    } catch (...) {
      ReportCurrent();
      return false;
    }
  }

  /// A branch test: a failing test is reported and counts as true.
  template <class F>
  bool test(F&& condition) {
    try {
      return static_cast<bool>(std::forward<F>(condition)());
    } catch (...) {
      ReportCurrent();
      return true;
    }
  }

  /// A loop-end test: a failing test is reported and ends the loop.
  template <class F>
  bool loop(F&& condition) {
    try {
      return static_cast<bool>(std::forward<F>(condition)());
    } catch (...) {
      ReportCurrent();
      return false;
    }
  }

  /// Reports the exception being handled under this response's context text.
  void ReportCurrent() const;

 private:
  Context context_;
  const std::string* detail_ = nullptr;
};

/// Runs a statement and ignores any failure without a report (the log writer, the
/// release blocks). True if it succeeded.
template <class F>
bool Quietly(F&& statement) {
  try {
    std::forward<F>(statement)();
    return true;
  } catch (...) {
    return false;
  }
}

/// The control whose member or event handler runs now: the innermost one where
/// handlers run inside another's pump (a notification during a tick). Null outside
/// any. Error sinks read it to tell the operator which station a report came from,
/// since the report text carries the heading of the control that ran Init last.
const Stamp* ReportingControl();

/// Marks `control` as the reporting control for the lifetime of this object.
class ReportingScope {
 public:
  explicit ReportingScope(const Stamp* control);
  ~ReportingScope();
  ReportingScope(const ReportingScope&) = delete;
  ReportingScope& operator=(const ReportingScope&) = delete;

 private:
  const Stamp* previous_;
};

/// The number, description and source of the exception being handled; anything
/// that is not a RuntimeError becomes error 51 from "Varkelon".
RuntimeError CurrentError();

}  // namespace vk
