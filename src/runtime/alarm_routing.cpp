#include "runtime/alarm_routing.h"

#include <cstdio>

#include "platform/environment.h"
#include "platform/posix_file.h"
#include "runtime/report_condenser.h"
#include "runtime/state_words.h"
#include "support/error_report.h"

namespace vk::runtime {

void AlarmRouting::TakeBack() {
  Environment& env = Env();
  if (reports_to_events_) {
    // The sink refers to the alarm keeper. The next report makes a sink again, from
    // the factory back in place: without it every later report were lost, also those
    // of a runtime created after this one.
    Report().ReportObject.reset();
    Report().ReportCount = 0;
    env.error_sink_factory = previous_sink_factory_;
    reports_to_events_ = false;
  }
  if (tells_file_faults_) env.file_fault = nullptr;
  tells_file_faults_ = false;
}

void AlarmRouting::ReportToEvents(std::function<std::unique_ptr<ErrorSink>()> inner) {
  Environment& env = Env();
  if (!reports_to_events_) {
    previous_sink_factory_ = env.error_sink_factory;
  } else if (Report().ReportObject) {
    // The sink made so far goes (telling what it held back), so the next report has
    // the one asked for now.
    Report().ReportObject.reset();
    Report().ReportCount = 0;
  }
  reports_to_events_ = true;
  env.error_sink_factory = [this, inner = std::move(inner)]() -> std::unique_ptr<ErrorSink> {
    return std::make_unique<AlarmErrorSink>(
        keeper_, [this](const Stamp* stamp) { return watches_.StationOf(stamp); },
        inner ? inner() : MakeHostErrorSink(nullptr));
  };
}

void AlarmRouting::TellFileFaults(const std::string& program) {
  tells_file_faults_ = true;
  Env().file_fault = [this, program](const FileFault& fault) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), fault.Text().c_str());
    const char* key =
        fault.action == FileFault::Action::AppendLog    ? "@Varkelon.Message.LogLinesLost"
        : fault.action == FileFault::Action::ShortenLog ? "@Varkelon.Message.LogNotShortened"
                                                        : "@Varkelon.Message.SettingsNotWritten";
    FileFaultAlarm(fault, watches_.StationOfLog(fault.file),
                   fault.error == 0
                       ? ""
                       : Words(languages_, key,
                               {{"path", fault.file}, {"detail", FileErrorText(fault.error)}}),
                   fault.file);
  };
}

void AlarmRouting::FileFaultAlarm(const FileFault& fault, const std::string& station,
                                  const std::string& description, const std::string& context) {
  // One alarm per action, file and error.
  const std::string file =
      "file " + std::to_string(static_cast<int>(fault.action)) + " " + fault.file + "\n";
  const std::string cause = file + std::to_string(fault.error);
  for (const Alarm* a : alarms_.Current()) {
    if (a->kind == AlarmKind::Program && a->active && a->cause.rfind(file, 0) == 0 &&
        a->cause != cause) {
      keeper_.EndCondition(a->station, a->cause);
    }
  }
  const char* response = fault.action == FileFault::Action::WriteSettings
                             ? "@Varkelon.Response.Program.SettingsFile"
                             : "@Varkelon.Response.Program.LogFile";
  if (fault.error != 0) keeper_.Condition(station, cause, description, context, response);
}

}  // namespace vk::runtime
