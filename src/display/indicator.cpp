#include "display/indicator.h"

#include "platform/clock.h"
#include "support/error_report.h"

namespace vk {

int32_t IndicatorColour(int16_t state) {
  if (state == 1) return kColourGreen;
  if (state == 2) return kColourYellow;
  if (state >= 3) return kColourDarkRed;
  return kColourBlack;  // 0, and the negative states that do not occur
}

void Anzeigen(InterfaceStateRecord& r, const Context& context, MessagePump* pump) {
  ErrorResponse on(context, "Anzeigen");
  int32_t colour = kColourBlack;
  on([&] { colour = IndicatorColour(r.State); });
  // Every write is guarded by a read, so an unchanged tick repaints nothing; a read
  // that fails lets the write be tried all the same.
  if (on.test([&] { return Ref(r.IndicatorShape).FillColor() != colour; })) {
    on([&] { Ref(r.IndicatorShape).SetFillColor(colour); });
  }
  if (on.test([&] { return Ref(r.CommLineLabel).Text() != r.CommLineShown; })) {
    on([&] { Ref(r.CommLineLabel).SetText(r.CommLineShown); });
  }
  // Number 0 means no error line was ever set: the label keeps its design-time
  // state, even when it cannot be read (and the text it would show is not composed,
  // which cannot fail).
  if (r.ErrorLineNumber != 0) {
    const std::string& error_display = r.ErrorLineDisplay;
    on([&] {
      if (!error_display.empty() && r.ErrorLineDisplayTime == r.ErrorLineTime &&
          r.ErrorLineDisplayOf == r.ErrorLineShown) {
        return;
      }
      r.ErrorLineDisplay = DateTimeText(r.ErrorLineTime) + " " + r.ErrorLineShown;
      r.ErrorLineDisplayTime = r.ErrorLineTime;
      r.ErrorLineDisplayOf = r.ErrorLineShown;
    });
    if (on.test([&] { return Ref(r.ErrorLineLabel).Text() != error_display; })) {
      on([&] { Ref(r.ErrorLineLabel).SetText(error_display); });
    }
  }
  if (pump != nullptr) on([&] { pump->ProcessPending(); });
}

}  // namespace vk
