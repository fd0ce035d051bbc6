#include "display/status_lines.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/error_report.h"
#include "support/log_file.h"

namespace vk {

namespace {

constexpr std::string_view kMarker = "$$$";

// Where the text key sits in a status text: between the first marker and the next
// marker that starts after it ends. Only a text with both markers has a key.
struct KeySpan {
  bool found = false;
  size_t open = 0;   // index of the first marker
  size_t close = 0;  // index of the second marker
};

KeySpan FindKey(const std::string& text) {
  KeySpan span;
  size_t open = text.find(kMarker);
  if (open == std::string::npos) return span;
  // The second marker may not overlap the first: "$$$$" holds one marker only.
  size_t close = text.find(kMarker, open + kMarker.size());
  if (close == std::string::npos) return span;
  span.found = true;
  span.open = open;
  span.close = close;
  return span;
}

std::string KeyOf(const std::string& text, const KeySpan& span) {
  size_t begin = span.open + kMarker.size();
  return text.substr(begin, span.close - begin);
}

// Prefix, key text, suffix; a text without a key is shown as passed.
std::string Compose(const std::string& text, const KeySpan& span, const std::string& key_text) {
  if (!span.found) return text;
  return text.substr(0, span.open) + key_text + text.substr(span.close + kMarker.size());
}

// The stored key state of one status line.
struct LineKeys {
  std::string& key;
  std::string& last_key;
  std::string& key_text;
};

// Finds the key of `text` and fetches its language text when the key changed (or
// with `force`). A failed lookup leaves the text empty and still counts as fetched,
// so a failing component is not asked again on every tick.
KeySpan TakeKey(const std::string& text, bool force, LineKeys line, ErrorResponse& on,
                LanguageSelector* language) {
  KeySpan span;
  on([&] { span = FindKey(text); });
  if (span.found) {
    std::string key;
    on([&] { key = KeyOf(text, span); });
    on([&] { line.key = key; });
    if (on.test([&] { return force || key != line.last_key; })) {
      on([&] { line.key_text = HoleIndexText(key, on.context(), language); });
      on([&] { line.last_key = key; });
    }
  }
  return span;
}

// Whole seconds must stay exact in a double, so that minutes and rest are exact.
constexpr double kLargestWholeSeconds = 9007199254740992.0;  // 2^53

std::string MinutesAndSeconds(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) >= kLargestWholeSeconds) {
    Raise(err::kOverflow);
  }
  bool negative = seconds < 0;
  long long whole = static_cast<long long>(std::floor(std::fabs(seconds)));
  long long minutes = whole / 60;
  long long rest = whole % 60;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%02lld:%02lld", negative && whole != 0 ? "-" : "", minutes,
                rest);
  return buf;
}

}  // namespace

void SetzeKommZeile(const std::string& text, DateTime time, int16_t level, bool force,
                    InterfaceStateRecord& r, const Context& context, LanguageSelector* language) {
  ErrorResponse on(context, "SetzeKommZeile");
  on([&] { r.CommLineTime = time; });
  on([&] { r.CommLineInput = text; });
  KeySpan span =
      TakeKey(text, force, {r.CommLineKey, r.CommLineLastKey, r.CommLineKeyText}, on, language);
  on([&] { r.CommLineShown = Compose(text, span, r.CommLineKeyText); });
  if (on.test([&] { return level >= 0 && r.LogfileLevel >= level; })) {
    on([&] { SchreibeLogZeile(r.CommLineShown, "K", 1, r, on.context()); });
  }
}

void SetzeFehlerZeile(const std::string& text, DateTime time, int16_t number, int16_t level,
                      bool force, InterfaceStateRecord& r, const Context& context,
                      LanguageSelector* language) {
  ErrorResponse on(context, "SetzeFehlerZeile");
  on([&] { r.ErrorLineTime = time; });
  on([&] { r.ErrorLineNumber = number; });
  on([&] { r.ErrorLineInput = text; });
  KeySpan span =
      TakeKey(text, force, {r.ErrorLineKey, r.ErrorLineLastKey, r.ErrorLineKeyText}, on, language);
  on([&] {
    r.ErrorLineShown =
        "#" + std::to_string(number) + ": " + Compose(text, span, r.ErrorLineKeyText);
  });
  if (on.test([&] { return level >= 0 && r.LogfileLevel >= level; })) {
    on([&] { SchreibeLogZeile(r.ErrorLineShown, "E", 0, r, on.context()); });
  }
}

std::string HoleIndexText(const std::string& key, const Context& context,
                          LanguageSelector* language) {
  ErrorResponse on(context, "HoleIndexText");
  std::string result;
  if (on.test([&] { return key.find('@') != std::string::npos; })) {
    on([&] { result = Ref(language).GetText(key); });
  } else {
    on([&] { result = key; });
  }
  return result;
}

std::string ZeitString(double seconds, const Context& context) {
  ErrorResponse on(context, "ZeitString");
  std::string result = "00:00";
  on([&] { result = MinutesAndSeconds(seconds); });
  return result;
}

}  // namespace vk
