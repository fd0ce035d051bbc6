/*
 * Builds the Stamp's child controls once and lays them out from a table of design places in twips.
 * Place() does all the geometry: it derives one zoom from the widget's size, sets the fonts when
 * that zoom changes, moves the buttons right by the spare width and lets the texts fill the room
 * up to them. It runs at construction, after a resize and when the state badge changes, since the
 * badge takes its room from the heading. Changes of the heading, the two text lines and the
 * indicator are passed on through on_change.
 */
#include "platform/qt/widgets/stamp_widget.h"

#include <QPalette>
#include <QResizeEvent>
#include <algorithm>

namespace vk {

namespace {

using widgets::TwipsRect;

// The design: the surface and its children in twips.
constexpr double kDesignWidth = 11235;
constexpr double kDesignHeight = 1140;
constexpr int32_t kBackColour = 0xC0C0C0;

// The heading and both texts reach under the buttons here and are cut in Place(): kHeading ends at
// 11190 twips, while kReset starts at 9975.
constexpr TwipsRect kHeading{45, 45, 11145, 390};
constexpr TwipsRect kCommCaption{330, 435, 3075, 330};
constexpr TwipsRect kCommText{3465, 435, 7725, 330};
constexpr TwipsRect kErrorCaption{330, 765, 3075, 330};
constexpr TwipsRect kErrorText{3465, 765, 7725, 330};
constexpr TwipsRect kIndicator{45, 465, 270, 270};
constexpr TwipsRect kReset{9975, 60, 1215, 390};
constexpr TwipsRect kLevel{10890, 675, 300, 390};
constexpr TwipsRect kLogFile{9975, 675, 855, 390};
constexpr TwipsRect kChooser{4875, 735, 450, 450};

// Between a text and the button after it, and the badge and the heading.
constexpr int kGapTwips = 60;
// The state badge is at least this wide, so the heading moves seldom.
constexpr int kBadgeMinTwips = 1800;
constexpr int kBadgePaddingTwips = 90;

// Zooming stops here, so that fonts keep a size Qt can draw.
constexpr double kMinScale = 0.25;
constexpr double kMaxScale = 8.0;

}  // namespace

StampWidget::StampWidget(Languages& languages, QWidget* parent)
    : QWidget(parent), selector_(languages) {
  setObjectName("Stamp");
  QPalette back = palette();
  back.setColor(QPalette::Window, widgets::ColourFromBgr(kBackColour));
  back.setColor(QPalette::WindowText, Qt::black);
  setPalette(back);
  // As a child widget it would otherwise leave its Window colour unpainted.
  setAutoFillBackground(true);

  state_ = new QLabel(this);
  state_->setObjectName("ZustandText");
  state_->setTextFormat(Qt::PlainText);
  state_->setAlignment(Qt::AlignCenter);
  state_->setVisible(false);
  heading_ = new widgets::TextLine(this);
  heading_->setObjectName(QString::fromUtf8("Überschrift"));
  // Looks up on_change at each call, so it may be set or replaced after construction.
  auto changed = [this] {
    if (on_change) on_change();
  };
  comm_caption_ = new widgets::CaptionLabel(languages, "@RazoZovuriviz.System.1", this);
  comm_caption_->setObjectName("KommBeschriftung");
  comm_text_ = new widgets::TextLine(this);
  comm_text_->setObjectName("KommText");
  error_caption_ = new widgets::CaptionLabel(languages, "@RazoZovuriviz.System.2", this);
  error_caption_->setObjectName("FehlerBeschriftung");
  error_text_ = new widgets::TextLine(this);
  error_text_->setObjectName("FehlerText");
  indicator_ = new widgets::IndicatorWidget(this);
  indicator_->setObjectName("ShapeKomm");
  heading_->changed = changed;
  comm_text_->changed = changed;
  error_text_->changed = changed;
  indicator_->changed = changed;
  reset_ = new widgets::GraphicalButton("Reset", this);
  reset_->setObjectName("CommandReset");
  reset_->setEnabled(false);
  level_ = new widgets::GraphicalButton("Command2", this);
  level_->setObjectName("CommandLevel");
  log_file_ = new widgets::GraphicalButton("Log file", this);
  log_file_->setObjectName("CommandLogFile");
  chooser_ = new LanguageChooser(languages, this);
  chooser_->raise();
  // Its design place lies on the error line and would hide the start of the error
  // text; one chooser for the whole panel serves every Stamp, so the host shows this
  // one only where it wants a chooser per station.
  chooser_->setVisible(false);

  // Chained in pairs: each call starts from the widget the one before ended on, so their order
  // matters.
  setTabOrder(reset_, level_);
  setTabOrder(level_, log_file_);
  setTabOrder(log_file_, chooser_);

  resize(sizeHint());
  // A widget not yet shown gets its resize event only when it is shown, so the first layout is
  // done here.
  Place();
}

StampWidget::~StampWidget() = default;

// The inverse of TwipsToPixels: 76 pixels at 96 dpi are 1140 twips.
double StampWidget::HeightTwips() const { return height() * 1440.0 / logicalDpiY(); }

QSize StampWidget::sizeHint() const {
  return QSize(widgets::TwipsToPixels(kDesignWidth, logicalDpiX()),
               widgets::TwipsToPixels(kDesignHeight, logicalDpiY()));
}

// A layout that honours this keeps the scale at 1 or more.
QSize StampWidget::minimumSizeHint() const { return sizeHint(); }

void StampWidget::SetStateBadge(const std::string& text, int32_t back, int32_t fore) {
  const QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  const QString style =
      QStringLiteral(
          "QLabel { background-color: %1; color: %2;"
          " border: 1px solid rgb(64, 64, 64); }")
          .arg(widgets::ColourFromBgr(back).name(), widgets::ColourFromBgr(fore).name());
  // An unchanged badge skips the costly style sheet and layout. isHidden() is asked because
  // isVisible() is also false while a parent is hidden, so a badge with text would then never
  // count as unchanged.
  if (shown == state_->text() && style == state_->styleSheet() &&
      state_->isHidden() == text.empty()) {
    return;
  }
  state_->setText(shown);
  state_->setToolTip(shown);
  state_->setStyleSheet(style);
  state_->setVisible(!text.empty());
  Place();
}

void StampWidget::SetLanguageChooserVisible(bool visible) { chooser_->setVisible(visible); }

void StampWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Place();
}

void StampWidget::Place() {
  QSize design = sizeHint();
  // An empty hint gives a ratio of 1 instead of a division by zero.
  double sx = design.width() > 0 ? double(width()) / design.width() : 1.0;
  double sy = design.height() > 0 ? double(height()) / design.height() : 1.0;
  // The smaller ratio wins, so the design fits both ways. At 96 dpi the design is 749 by 76
  // pixels; a widget of 1498 by 76 has ratios 2 and 1, so the scale is 1 and 749 pixels are left
  // over as extra.
  double s = std::clamp(std::min(sx, sy), kMinScale, kMaxScale);
  scale_ = s;
  // This must come before the badge is placed below, since its width is measured with the font set
  // here.
  if (s != font_scale_) {
    font_scale_ = s;
    heading_->setFont(widgets::HeadingFont(s));
    for (QWidget* w : {static_cast<QWidget*>(comm_caption_), static_cast<QWidget*>(comm_text_),
                       static_cast<QWidget*>(error_caption_), static_cast<QWidget*>(error_text_),
                       static_cast<QWidget*>(state_)}) {
      w->setFont(widgets::BodyFont(s));
    }
    for (QWidget* w : {static_cast<QWidget*>(reset_), static_cast<QWidget*>(level_),
                       static_cast<QWidget*>(log_file_), static_cast<QWidget*>(chooser_)}) {
      w->setFont(widgets::ButtonFont(s));
    }
  }

  double dx = logicalDpiX(), dy = logicalDpiY();
  auto at = [&](const TwipsRect& r) { return widgets::ToPixels(r, dx, dy, s); };
  // The width beyond the zoomed design: the buttons move right by it.
  const int extra = std::max(0, width() - widgets::TwipsToPixels(kDesignWidth * s, dx));
  // Shifted in whole pixels after rounding, so the buttons keep their sizes and distances at any
  // extra width.
  auto right_aligned = [&](const TwipsRect& r) { return at(r).translated(extra, 0); };
  const int gap = widgets::TwipsToPixels(kGapTwips * s, dx);
  // A text's place from its design place to `right` (exclusive).
  auto up_to = [&](QRect r, int right) {
    // QRect's right edge is its last pixel, hence the -1. At 96 dpi and scale 1 the heading starts
    // at 3, Reset at 665 and the gap is 4, so the right edge is 660. With no room left the width
    // becomes 0, not negative.
    r.setRight(std::max(r.left(), right - gap) - 1);
    return r;
  };

  const QRect reset = right_aligned(kReset);
  const QRect level = right_aligned(kLevel);
  const QRect log_file = right_aligned(kLogFile);
  reset_->setGeometry(reset);
  level_->setGeometry(level);
  log_file_->setGeometry(log_file);

  QRect heading = at(kHeading);
  if (!state_->text().isEmpty()) {
    const int padding = widgets::TwipsToPixels(kBadgePaddingTwips * s, dx);
    // At 96 dpi and scale 1 the minimum is 120 pixels and the padding 6 on each side: a text 150
    // wide gives 162, one 80 wide stays at 120.
    int wide = std::max(widgets::TwipsToPixels(kBadgeMinTwips * s, dx),
                        state_->fontMetrics().horizontalAdvance(state_->text()) + 2 * padding);
    // An eighth is taken off above and a quarter in all: a heading 26 high gives a badge 3 lower
    // and 20 high.
    QRect badge(heading.left(), heading.top() + heading.height() / 8, wide,
                heading.height() - heading.height() / 4);
    state_->setGeometry(badge);
    // setLeft keeps the right edge, so the heading gets narrower instead of moving.
    heading.setLeft(badge.right() + 1 + gap);
  }
  heading_->setGeometry(up_to(heading, reset.left()));
  comm_caption_->setGeometry(at(kCommCaption));
  // This line spans 435 to 765 twips and so meets both Reset, which ends at 450, and the log file
  // button, which starts at 675; it stops at the nearer one. The error line lies below Reset and
  // heeds only the log file button.
  comm_text_->setGeometry(up_to(at(kCommText), std::min(reset.left(), log_file.left())));
  error_caption_->setGeometry(at(kErrorCaption));
  error_text_->setGeometry(up_to(at(kErrorText), log_file.left()));
  indicator_->setGeometry(at(kIndicator));
  chooser_->setGeometry(at(kChooser));
}

}  // namespace vk
