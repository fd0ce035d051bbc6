#include "transfer/transfers.h"

#include <string>
#include <string_view>
#include <utility>

#include "display/status_lines.h"
#include "platform/environment.h"
#include "support/error_report.h"
#include "support/log_file.h"

namespace vk {

namespace {

/// Shows `text` on the communication line behind the current time of day.
void ShowStamped(const std::string& text, int16_t level, InterfaceStateRecord& r,
                 const Context& context, LanguageSelector* language) {
  DateTime now = CurrentTimeOfDay();
  SetzeKommZeile(TimeText(now) + text, now, level, false, r, context, language);
}

std::string BooleanText(bool b) { return b ? "True" : "False"; }

/// Server variable names compare in any letter case; they are plain ASCII.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // the notification names the entry as the entry does
  for (size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

constexpr int16_t kTraceLevel = 3;

/// The trace lines of the transfers, written at the highest log level only. `text`
/// builds the line; below that level it is not built, as it would only be dropped.
template <class Text>
void Trace(Text&& text, InterfaceStateRecord& r, const Context& context) {
  if (r.LogfileLevel < kTraceLevel) return;
  SchreibeLogZeile(text(), "T", kTraceLevel, r, context);
}

/// Fails a size check; the fault response turns it into the error line.
[[noreturn]] void FailCheck(const std::string& message) { throw RuntimeError(1, message); }

/// The transfers' second error response: a failing statement puts the current
/// message text under the transfer-fault key on the error line and sends the cycle
/// to the test wait, after which a full transfer follows. The error itself is not
/// reported: the error line says what went wrong.
class FaultResponse {
 public:
  FaultResponse(InterfaceStateRecord& r, const std::string& message, LanguageSelector* language,
                ErrorResponse& report)
      : r_(r), message_(message), language_(language), report_(report) {}

  /// Runs one statement; on failure applies the fault response. True if it succeeded.
  template <class F>
  bool operator()(F&& statement) {
    try {
      std::forward<F>(statement)();
      return true;
    } catch (...) {
      Apply();
      return false;
    }
  }

 private:
  void Apply() {
    // The error line procedure catches its own errors; should it fail all the
    // same, the state below must still be set, so it runs under the report.
    report_([&] {
      SetzeFehlerZeile(std::string(kTransferFaultKey) + " " + message_, CurrentTimeOfDay(), 5, 0,
                       false, r_, report_.context(), language_);
    });
    r_.State = 5;
    r_.Step = 40;
    r_.StepTicks = 0;
  }

  InterfaceStateRecord& r_;
  const std::string& message_;
  LanguageSelector* language_;
  ErrorResponse& report_;
};

/// Copies elements 0..last of `from` into `to`, one statement per element, so an
/// index that either array lacks is reported and the copy goes on. The leading
/// elements both arrays hold as one number kind, which cannot fail, go at once.
void CopyElements(const Value& from, Value& to, int last, ErrorResponse& on) {
  const int copied = to.CopyLeadingElements(from, last + 1);
  for (int i = copied; i <= last; ++i) {
    on([&] { to.SetAt(i, from.At(i)); });
  }
}

}  // namespace

void DatenOrvitoPLC(const std::string& name, OrviDataAccess* access, InterfaceStateRecord& r,
                    DataPointTable& table, LanguageSelector* language, const Context& context) {
  ErrorResponse on(context, "DatenOrvitoPLC");
  const Context& ctx = on.context();
  std::string message;
  on.set_detail(&message);
  FaultResponse fault(r, message, language, on);

  // First pass: after a connection or a test wait, read every entry's arrays afresh
  // and verify their sizes before anything is written.
  for (int i = 1; i <= r.DataPointCount; ++i) {
    DataPointEntry* entry = nullptr;
    if (!on([&] { entry = &table(i); })) break;  // no entries beyond the table
    DataPointEntry& e = *entry;
    if (r.State != 1) continue;
    if (!r.FullTransfer) continue;
    fault([&] { ShowStamped(" DataOrvitoPLC Init " + e.Label, 0, r, ctx, language); });
    fault([&] {
      message = "DataOrvitoPLC read " + e.Label + " " + e.FromPlcServerName + " " +
                std::to_string(e.Dimension);
    });
    fault([&] {
      if (r.State == 1)
        e.FromPlcBuffer = Ref(access).ReadWithTimeout(e.FromPlcServerName, r.TimerTimeOut);
    });
    fault([&] {
      if (r.State == 1 && !CheckVar(e.FromPlcBuffer, e.Dimension, ctx)) {
        message += " wrong dimension";
        FailCheck(message);
      }
    });
    fault([&] {
      if (r.State == 1) e.FromPlcData = e.FromPlcDataName.Read();
    });
    fault([&] {
      if (r.State == 1 && !CheckVar(e.FromPlcData, e.Dimension, ctx)) {
        message = "DataOrvitoPLC " + e.FromPlcDataName.name() + " " + std::to_string(e.Dimension) +
                  " wrong dimension";
        FailCheck(message);
      }
    });
    fault([&] {
      if (r.State == 1) e.ToPlcBuffer = e.ToPlcDataName.Read();
    });
    fault([&] {
      if (r.State == 1 && !CheckVar(e.ToPlcBuffer, e.Dimension, ctx)) {
        message = "DataOrvitoPLC " + e.ToPlcDataName.name() + " " + std::to_string(e.Dimension) +
                  " wrong dimension";
        FailCheck(message);
      }
    });
  }

  on([&] {
    Trace([&] { return "DatenOrvitoPLC A:" + std::to_string(r.DataPointCount); }, r, ctx);
  });

  // Second pass: the entry that was named (or every entry for "All"), when the PLC
  // does not hold its array yet or a full transfer is due.
  const bool every_entry = SameIgnoringCase(name, "All");
  for (int i = 1; i <= r.DataPointCount; ++i) {
    DataPointEntry* entry = nullptr;
    if (!on([&] { entry = &table(i); })) break;
    DataPointEntry& e = *entry;
    on([&] { Trace([&] { return "DatenOrvitoPLC B:" + std::to_string(r.State); }, r, ctx); });
    if (r.State != 1) continue;
    on([&] {
      Trace([&] { return "DatenOrvitoPLC C:" + name + "#" + e.ToPlcServerName; }, r, ctx);
    });
    if (!every_entry && !SameIgnoringCase(name, e.ToPlcServerName)) continue;
    fault([&] {
      message = "DataOrvitoPLC " + std::string(" ") + e.Label + " " + e.ToPlcServerName + " " +
                std::to_string(e.Dimension);
    });
    fault([&] { Trace([&] { return "DatenOrvitoPLC D:" + std::to_string(r.State); }, r, ctx); });
    fault([&] {
      if (r.State == 1)
        e.ToPlcData = Ref(access).ReadWithTimeout(e.ToPlcServerName, r.TimerTimeOut);
    });
    fault([&] {
      if (r.State == 1 && !CheckVar(e.ToPlcData, e.Dimension, ctx)) {
        message += " wrong dimension";
        FailCheck(message);
      }
    });
    if (r.State != 1) continue;
    Value counter;
    on([&] { counter = e.ToPlcCounterName.Read(); });
    on([&] {
      // The counter's text is taken at every level: a counter without one (an array)
      // is reported whether or not the line is written.
      const std::string counter_text = counter.ToText();
      Trace(
          [&] {
            return "DatenOrvitoPLC E:" + BooleanText(r.FullTransfer) +
                   "#1:" + e.ToPlcCounterName.name() + "#2:" + counter_text;
          },
          r, ctx);
    });
    if (on.test([&] { return AuftragszählerGleich(counter, e.ToPlcData, ctx) && !r.FullTransfer; }))
      continue;  // the PLC already holds this array
    on([&] { ShowStamped(" DataOrvitoPLC read " + name, 2, r, ctx, language); });
    // Over the source's range: the PLC buffer keeps the size the PLC's array had at
    // the last full transfer, and its upper elements keep their values.
    int last = -1;
    on([&] { last = e.ToPlcData.UBound(); });
    CopyElements(e.ToPlcData, e.ToPlcBuffer, last, on);
    // Reported and not repeated here; the data step makes the full transfer next.
    if (!on([&] { e.ToPlcDataName.Write(e.ToPlcBuffer); })) {
      r.ToPlcWriteFailed = true;
    }
  }
}

bool CheckVar(const Value& value, int16_t dimension, const Context& context) {
  ErrorResponse on(context, "CheckVar");
  if (value.IsEmpty()) return false;
  // A value that is no array has no highest index: reported, and it passes.
  return on.test([&] { return value.UBound() >= dimension; });
}

bool AuftragszählerGleich(const Value& counter, const Value& array, const Context& context) {
  ErrorResponse on(context, "AuftragszählerGleich");
  // A comparison that cannot be made is reported and counts as held, so nothing is
  // written on a doubtful counter.
  if (counter.kind() == Value::Kind::Int16) {
    return on.test([&] { return counter.ToDouble() == array.At(0).ToDouble(); });
  }
  // High word first; in double the sum neither overflows nor loses a 32-bit value.
  return on.test([&] {
    return counter.ToDouble() == array.At(0).ToDouble() * 65536.0 + array.At(1).ToDouble();
  });
}

void DatenPLCtoOrvi(OrviDataAccess* access, InterfaceStateRecord& r, DataPointTable& table,
                    LanguageSelector* language, const Context& context) {
  ErrorResponse on(context, "DatenPLCtoOrvi");
  const Context& ctx = on.context();
  std::string message;
  on.set_detail(&message);
  FaultResponse fault(r, message, language, on);

  for (int i = 1; i <= r.DataPointCount; ++i) {
    DataPointEntry* entry = nullptr;
    if (!on([&] { entry = &table(i); })) break;  // no entries beyond the table
    DataPointEntry& e = *entry;
    if (r.State != 1) continue;
    Value counter;
    // A counter that cannot be read says nothing about the PLC's array: deliver
    // nothing now and keep the last delivered counter, rather than treat it as 0.
    if (!on([&] { counter = e.FromPlcCounterName.Read(); })) continue;
    if (r.State != 1) continue;
    // A counter that cannot be compared is reported and delivered.
    if (!on.test([&] { return counter.ToDouble() != r.LastFromPlcCounter(i); })) continue;
    on([&] { message = "DataPLCtoOrvi " + e.Label; });
    on([&] { ShowStamped(" " + message, 2, r, ctx, language); });
    // Without the PLC's array there is nothing new to deliver; the counter stays
    // unstored so that the record goes out on a later tick.
    if (!on([&] { e.FromPlcData = e.FromPlcDataName.Read(); })) continue;
    // Over the buffer's range: the server variable keeps the size it had at the
    // last full transfer.
    int last = -1;
    on([&] { last = e.FromPlcBuffer.UBound(); });
    CopyElements(e.FromPlcData, e.FromPlcBuffer, last, on);
    fault([&] {
      message = "DataPLCtoOrvi write " + e.Label + " " + e.FromPlcServerName + " " +
                std::to_string(e.Dimension);
    });
    fault([&] {
      Ref(access).SetValueWithTimeout(e.FromPlcServerName, r.TimerTimeOut, e.FromPlcBuffer);
    });
    if (r.State == 1) on([&] { r.LastFromPlcCounter(i) = counter.ToDouble(); });
  }
}

}  // namespace vk
