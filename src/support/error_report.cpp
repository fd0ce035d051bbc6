#include "support/error_report.h"

#include <cstdio>
#include <limits>

#include "platform/environment.h"

namespace vk {

ReportState& Report() {
  static ReportState state;
  return state;
}

std::string ReportText(const ReportState& state, const std::string& context) {
  return "###U:" + state.ReportHeading + "### ###B:" + (state.ReportFlagB ? "true" : "false") +
         "### ###F:" + std::to_string(state.ReportNumberF) + "###" + context;
}

void ErrMessage(double number, const std::string& description, const std::string& source,
                const std::string& context) {
  ReportState& state = Report();
  bool first = state.ReportCount == 0;
  // Counted before delivery: a sink may run pending messages (a modal dialog), and
  // a report made meanwhile must neither create a second sink nor replace the one
  // whose call is still running. Only whether the count is 0 matters, so it stops
  // at its largest value.
  if (state.ReportCount < std::numeric_limits<int16_t>::max()) ++state.ReportCount;
  if (first) {
    // Created once per process; a factory that fails leaves no sink, and later
    // reports are lost rather than retried.
    try {
      auto& factory = Env().error_sink_factory;
      if (factory) state.ReportObject = factory();
    } catch (...) {
      state.ReportObject.reset();
    }
    if (!state.ReportObject) {
      std::fprintf(stderr, "Varkelon: the error sink could not be created; reports are lost\n");
    }
  }
  std::string text = ReportText(state, context);
  if (state.ReportObject) {
    try {
      state.ReportObject->ErrMessage(number, description, source, text, first);
    } catch (...) {
      // The report is lost; the caller's procedure goes on.
    }
  }
}

namespace {
const Stamp* g_reporting_control = nullptr;
}

const Stamp* ReportingControl() { return g_reporting_control; }

ReportingScope::ReportingScope(const Stamp* control) : previous_(g_reporting_control) {
  g_reporting_control = control;
}

ReportingScope::~ReportingScope() { g_reporting_control = previous_; }

RuntimeError CurrentError() {
  try {
    throw;
  } catch (const RuntimeError& e) {
    return e;
  } catch (const std::exception& e) {
    return RuntimeError(err::kInternal, e.what(), "Varkelon");
  } catch (...) {
    return RuntimeError(err::kInternal, StandardDescription(err::kInternal), "Varkelon");
  }
}

void ErrorResponse::ReportCurrent() const {
  RuntimeError e = CurrentError();
  ErrMessage(static_cast<double>(e.number()), e.description(), e.source(), ContextText());
}

}  // namespace vk
