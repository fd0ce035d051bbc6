#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vk {

// The child controls of a Stamp as the core reaches them. The Qt widget and the
// headless host implement these; tests use recording fakes. Any operation may
// raise a RuntimeError (a label that is gone, a component that fails).

/// A label that shows a given text (`TextOff`; the heading's shown text).
struct TextLabel {
  virtual ~TextLabel() = default;
  /// The text shown; the reference holds until the next SetText.
  virtual const std::string& Text() const = 0;
  virtual void SetText(const std::string& text) = 0;
};

/// The round status indicator; colours are &H00BBGGRR values.
struct IndicatorShape {
  virtual ~IndicatorShape() = default;
  virtual int32_t FillColor() const = 0;
  virtual void SetFillColor(int32_t colour) = 0;
};

/// A graphical command button; colours are &H00BBGGRR values.
struct CommandButton {
  virtual ~CommandButton() = default;
  virtual std::string Caption() const = 0;
  virtual void SetCaption(const std::string& caption) = 0;
  virtual bool Enabled() const = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual int32_t BackColor() const = 0;
  virtual void SetBackColor(int32_t colour) = 0;
  /// The click handler; a click is delivered on the UI thread.
  virtual void SetOnClick(std::function<void()> handler) = 0;
};

/// The cycle timer: ticks on the UI thread every interval while enabled.
struct CycleTimer {
  virtual ~CycleTimer() = default;
  virtual void SetInterval(int milliseconds) = 0;
  virtual bool Enabled() const = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual void SetOnTick(std::function<void()> handler) = 0;
};

/// The language selector: texts of keys in the current language, and the
/// language-change event (raised after the operator chose another language).
struct LanguageSelector {
  virtual ~LanguageSelector() = default;
  /// The key's text in the current language. A key the texts do not hold gives a
  /// visible marker, never an empty text.
  virtual std::string GetText(const std::string& key) = 0;
  /// An id of the current language (the selector's property read by Init).
  virtual int32_t LanguageId() = 0;
  virtual void SetOnLanguageChange(std::function<void(int32_t)> handler) = 0;
};

/// Lets pending events of the UI thread run (timer, input, posted server events).
struct MessagePump {
  virtual ~MessagePump() = default;
  virtual void ProcessPending() = 0;
};

/// Everything a Stamp reaches on its own surface. The surface outlives the Stamp.
struct StampSurface {
  virtual ~StampSurface() = default;
  virtual TextLabel& Heading() = 0;
  virtual TextLabel& CommText() = 0;
  virtual TextLabel& ErrorText() = 0;
  virtual IndicatorShape& Indicator() = 0;
  virtual CommandButton& ResetButton() = 0;
  virtual CommandButton& LevelButton() = 0;
  virtual CommandButton& LogFileButton() = 0;
  virtual CycleTimer& Timer() = 0;
  virtual LanguageSelector& Language() = 0;
  virtual MessagePump& Pump() = 0;
  /// The control's own height in twips, as a floating value.
  virtual double HeightTwips() const = 0;
};

}  // namespace vk
