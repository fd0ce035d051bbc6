#pragma once

#include <QWidget>
#include <memory>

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
/// Sizing: sizeHint() is the design size (11235 x 1140 twips). When the host gives
/// the widget another size, the whole surface is zoomed by one factor, the smaller
/// of width and height against the design, children and fonts alike, anchored at the
/// top left; the rest shows the back colour. So the layout never breaks and the
/// texts stay in proportion to their lines.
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

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Place();

  SharedLanguageSelector selector_;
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
