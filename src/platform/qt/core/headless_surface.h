#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/qt/core/qt_services.h"
#include "platform/surface.h"

namespace vk {

/// A Stamp's surface without a screen: plain labels, shape and buttons that keep
/// what the control set and tell an observer about every change (a set that leaves
/// the content as it was is no change), so a host can print the state. The timer
/// is a QtCycleTimer, the pump a QtMessagePump; the language selector is passed in
/// and must outlive the surface. The child controls start in their design-time
/// state: "Reset" disabled, "Command2", "Log file", light grey buttons, the
/// indicator black, the labels empty.
class HeadlessSurface : public StampSurface {
 public:
  enum class Part {
    Heading,
    CommText,
    ErrorText,
    Indicator,
    ResetButton,
    LevelButton,
    LogFileButton
  };

  /// The control's design height in twips.
  static constexpr double kDesignHeightTwips = 1140;
  static constexpr int32_t kButtonGrey = 0xC0C0C0;

  explicit HeadlessSurface(LanguageSelector& language);
  HeadlessSurface(const HeadlessSurface&) = delete;
  HeadlessSurface& operator=(const HeadlessSurface&) = delete;

  /// Called after every change, with the part that changed.
  std::function<void(Part)> on_change;

  struct Label : TextLabel {
    std::function<void()> changed;
    std::string text;
    const std::string& Text() const override { return text; }
    void SetText(const std::string& t) override;
  };
  struct Shape : IndicatorShape {
    std::function<void()> changed;
    int32_t colour = 0;
    int32_t FillColor() const override { return colour; }
    void SetFillColor(int32_t c) override;
  };
  struct Button : CommandButton {
    std::function<void()> changed;
    std::function<void()> on_click;
    std::string caption;
    bool enabled = true;
    int32_t back = kButtonGrey;
    std::string Caption() const override { return caption; }
    void SetCaption(const std::string& c) override;
    bool Enabled() const override { return enabled; }
    void SetEnabled(bool e) override;
    int32_t BackColor() const override { return back; }
    void SetBackColor(int32_t c) override;
    void SetOnClick(std::function<void()> handler) override { on_click = std::move(handler); }
    /// A click, as an operator would make it: nothing while the button is disabled.
    void Click();
  };

  TextLabel& Heading() override { return heading; }
  TextLabel& CommText() override { return comm; }
  TextLabel& ErrorText() override { return error; }
  IndicatorShape& Indicator() override { return indicator; }
  CommandButton& ResetButton() override { return reset; }
  CommandButton& LevelButton() override { return level; }
  CommandButton& LogFileButton() override { return logfile; }
  CycleTimer& Timer() override { return timer; }
  LanguageSelector& Language() override { return language_; }
  MessagePump& Pump() override { return pump; }
  double HeightTwips() const override { return kDesignHeightTwips; }

  Label heading, comm, error;
  Shape indicator;
  Button reset, level, logfile;
  QtCycleTimer timer;
  QtMessagePump pump;

 private:
  void Changed(Part part);
  LanguageSelector& language_;
};

/// A readable name of a &H00BBGGRR colour the control uses ("green", "dark red",
/// ...); any other colour as "#RRGGBB".
std::string ColourName(int32_t colour);

}  // namespace vk
