#pragma once

#include <QLabel>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "platform/language/languages.h"
#include "platform/qt/widgets/language_chooser.h"
#include "platform/qt/widgets/stamp_parts.h"
#include "platform/surface.h"

namespace vk {

/// The operator surface of one Stamp in Qt Widgets: heading, communication and
/// error lines with their captions, the round indicator, the Reset, log-level and
/// "Log file" buttons, the cycle timer and the language chooser, all at their
/// design places (twips converted at the screen's logical DPI). The chooser is
/// hidden until the host shows it: see SetLanguageChooserVisible.
///
/// Sizing: sizeHint() is the design size (11235 x 1140 twips), and the least size
/// it is laid out for. When the host gives the widget another size, the surface is
/// zoomed by one factor, the smaller of width and height against the design, children
/// and fonts alike; width beyond the zoomed design goes to the texts: the buttons stay
/// at the right edge, and the heading and the two lines reach up to them (a few
/// pixels apart), ending in an ellipsis where they must be cut (the whole text is their
/// tooltip). No text runs under a button.
///
/// The host may show a state badge at the start of the heading's row, above the
/// indicator: a short text (the state in words and the status code) on a colour, so
/// the state does not rest on the indicator's colour alone. The heading then begins
/// after it.
///
/// `languages` must outlive the widget; the widget must outlive the Stamp on it.
class StampWidget : public QWidget, public StampSurface {
 public:
  explicit StampWidget(Languages& languages, QWidget* parent = nullptr);
  ~StampWidget() override;

  TextLabel& Heading() override { return *heading_; }
  TextLabel& CommText() override { return *comm_text_; }
  TextLabel& ErrorText() override { return *error_text_; }
  IndicatorShape& Indicator() override { return *indicator_; }
  CommandButton& ResetButton() override { return *reset_; }
  CommandButton& LevelButton() override { return *level_; }
  CommandButton& LogFileButton() override { return *log_file_; }
  CycleTimer& Timer() override { return timer_; }
  LanguageSelector& Language() override { return selector_; }
  MessagePump& Pump() override { return pump_; }
  /// The current height in twips at the logical DPI (1140 at the design size).
  double HeightTwips() const override;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  /// The language chooser's design place lies on the error line, where it hides the
  /// start of the error text, so it is hidden at creation. A host puts one
  /// LanguageChooser of its own on the panel (the languages are shared), or shows
  /// the Stamps' choosers here.
  void SetLanguageChooserVisible(bool visible);
  LanguageChooser& languageChooser() { return *chooser_; }

  /// The zoom factor in use (1 at the design size).
  double scale() const { return scale_; }

  /// Shows `text` in the state badge, on `back` with `fore` (&H00BBGGRR colours);
  /// an empty text hides the badge.
  void SetStateBadge(const std::string& text, int32_t back, int32_t fore);
  QLabel& stateBadge() { return *state_; }

  /// Called after each change of the heading, a line or the indicator (the core set
  /// them), for a host that follows the station.
  std::function<void()> on_change;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Place();

  SharedLanguageSelector selector_;
  QLabel* state_;
  widgets::TextLine* heading_;
  widgets::CaptionLabel* comm_caption_;
  widgets::TextLine* comm_text_;
  widgets::CaptionLabel* error_caption_;
  widgets::TextLine* error_text_;
  widgets::IndicatorWidget* indicator_;
  widgets::GraphicalButton* reset_;
  widgets::GraphicalButton* level_;
  widgets::GraphicalButton* log_file_;
  LanguageChooser* chooser_;
  widgets::WidgetTimer timer_;
  widgets::EventPump pump_;
  double scale_ = 1.0;
  double font_scale_ = 0.0;  // the zoom the fonts were last set for
};

}  // namespace vk
