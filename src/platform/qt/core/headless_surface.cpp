/*
 * Holds the state of a control's labels, indicator and buttons in memory and passes changes to an
 * observer. A setter goes through Update, which calls the child's changed hook; the constructor
 * ties each hook to Changed with that child's Part, and Changed calls on_change. Click runs the
 * other way, from the host into the control's handler.
 */
#include "platform/qt/core/headless_surface.h"

#include <cstdio>

namespace vk {

HeadlessSurface::HeadlessSurface(LanguageSelector& language) : language_(language) {
  reset.caption = "Reset";
  reset.enabled = false;
  level.caption = "Command2";
  logfile.caption = "Log file";
  // The hooks capture this, so they hold only while the surface stays at its address; its copying
  // is deleted.
  heading.changed = [this] { Changed(Part::Heading); };
  comm.changed = [this] { Changed(Part::CommText); };
  error.changed = [this] { Changed(Part::ErrorText); };
  indicator.changed = [this] { Changed(Part::Indicator); };
  reset.changed = [this] { Changed(Part::ResetButton); };
  level.changed = [this] { Changed(Part::LevelButton); };
  logfile.changed = [this] { Changed(Part::LogFileButton); };
}

void HeadlessSurface::Changed(Part part) {
  if (on_change) on_change(part);
}

namespace {

/// Sets `field` and reports a change, only when the value differs.
template <class T>
void Update(T& field, const T& value, const std::function<void()>& changed) {
  if (field == value) return;
  // Stored before the report, so an observer that reads the child sees the new value.
  field = value;
  if (changed) changed();
}

}  // namespace

void HeadlessSurface::Label::SetText(const std::string& t) { Update(text, t, changed); }
void HeadlessSurface::Shape::SetFillColor(int32_t c) { Update(colour, c, changed); }
void HeadlessSurface::Button::SetCaption(const std::string& c) { Update(caption, c, changed); }
void HeadlessSurface::Button::SetEnabled(bool e) { Update(enabled, e, changed); }
void HeadlessSurface::Button::SetBackColor(int32_t c) { Update(back, c, changed); }

void HeadlessSurface::Button::Click() {
  if (!enabled) return;
  auto handler = on_click;  // the handler may replace itself
  if (handler) handler();
}

std::string ColourName(int32_t colour) {
  switch (colour) {
    case 0x000000:
      return "black";
    case 0x008000:
      return "green";
    case 0x00FFFF:
      return "yellow";
    case 0x0000C0:
      return "dark red";
    case 0x0000FF:
      return "red";
    case 0xC0C0C0:
      return "light grey";
    default:
      break;
  }
  char text[16];
  // Red is the low byte: 0xFF8000 has red 00, green 80 and blue FF, and prints as "#0080FF".
  std::snprintf(text, sizeof text, "#%02X%02X%02X", colour & 0xFF, (colour >> 8) & 0xFF,
                (colour >> 16) & 0xFF);
  return text;
}

}  // namespace vk
