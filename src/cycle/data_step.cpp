#include "cycle/data_step.h"

#include <cstdint>
#include <limits>

#include "display/status_lines.h"
#include "platform/environment.h"
#include "support/error_report.h"

namespace vk {

namespace {

// Error-line key and number for the server's error statuses that have a message
// of their own; 1 (in order) and unknown statuses show nothing.
struct StatusMessage {
  int16_t error_status;
  const char* key;
  int16_t number;
};

constexpr StatusMessage kStatusMessages[] = {
    {0, "$$$@RazoZovuriviz.Status.50$$$", 50},
    {2, "$$$@RazoZovuriviz.Status.52$$$", 52},
    {3, "$$$@RazoZovuriviz.Status.53$$$", 53},
    {4, "$$$@RazoZovuriviz.Status.54$$$", 54},
};

constexpr const char* kRequestFailedKey = "$$$@RazoZovuriviz.Status.20$$$";
constexpr int16_t kRequestFailedNumber = 20;

// A status whose code 50 + status would leave 50 to 32767 has no code of its own: a
// negative one would make 50 + status one of the codes below 50 (-47 would read 3, "in
// order"), a very large one would overflow. It is shown as error 50, naming the status.
constexpr const char* kNoCodeKey = "$$$@Varkelon.Status.NoCode$$$";
constexpr int16_t kNoCodeNumber = 50;
constexpr int16_t kHighestStatusWithCode = std::numeric_limits<int16_t>::max() - 50;

bool HasCodeOfItsOwn(int16_t error_status) {
  return error_status >= 0 && error_status <= kHighestStatusWithCode;
}

void ShowErrorLine(const std::string& text, int16_t number, InterfaceStateRecord& r,
                   const Context& context, LanguageSelector* language) {
  SetzeFehlerZeile(text, CurrentTimeOfDay(), number, 0, false, r, context, language);
}

}  // namespace

bool SchrittDaten(InterfaceStateRecord& r, LanguageSelector* language) {
  const Context context(r.ContextName, "SchrittDaten");

  // A request that fails (no runtime object, the call raising, an answer that is
  // no 16-bit number) is the station's fault, shown as error 20 below, not a
  // run-time error of the control. ErrorStatus keeps its previous value then.
  bool request_failed = !Quietly([&] {
    r.ErrorStatus = Ref(r.ServerRuntime.get()).ErrorStatus(r.StationName, r.TimerTimeOut).ToInt16();
  });

  ErrorResponse on(context);
  for (const StatusMessage& m : kStatusMessages) {
    if (r.ErrorStatus == m.error_status) {
      on([&] { ShowErrorLine(m.key, m.number, r, context, language); });
    }
  }
  if (!HasCodeOfItsOwn(r.ErrorStatus)) {
    on([&] {
      ShowErrorLine(std::string(kNoCodeKey) + " " + std::to_string(r.ErrorStatus), kNoCodeNumber, r,
                    context, language);
    });
  }

  if (request_failed) {
    r.State = 3;
    on([&] { ShowErrorLine(kRequestFailedKey, kRequestFailedNumber, r, context, language); });
  } else {
    r.State = r.ErrorStatus == 1 ? 1 : 4;
  }
  return r.State == 1 && r.ErrorStatus == 1;
}

int16_t StatusCodeFor(int16_t state, int16_t error_status) {
  if (state == 1 && error_status == 1) return 3;
  if (state == 0 || state > 5) return 0;
  if (state == 2) return 1;
  if (state == 3) return 4;
  if (state == 4) {
    return HasCodeOfItsOwn(error_status) ? static_cast<int16_t>(50 + error_status) : kNoCodeNumber;
  }
  if (state == 5) return 5;
  return 2;
}

void StatusAuswerten(InterfaceStateRecord& r, StationRecord& current, StationRecord& previous,
                     const Context& context) {
  ErrorResponse on(context, "StatusAuswerten");
  on([&] { current.StatusCode = StatusCodeFor(r.State, r.ErrorStatus); });

  // Read on every pass, so a variable overwritten from outside is written back.
  int16_t held = 0;
  on([&] { held = r.StatusVariable.Read().ToInt16(); });

  if (on.test([&] {
        return current.StatusCode != previous.StatusCode || current.StatusCode != held;
      })) {
    on([&] { r.StatusVariable.Write(Value::Int16(current.StatusCode)); });
    // Updated even after a failed write: the next pass's read decides whether to
    // write again.
    previous.StatusCode = current.StatusCode;
  }
}

}  // namespace vk
