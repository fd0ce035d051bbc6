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

// Zooming stops here, so that fonts keep a size Qt can draw.
constexpr double kMinScale = 0.25;
constexpr double kMaxScale = 8.0;

}  // namespace

StampWidget::StampWidget(Languages& languages, QWidget* parent)
    : QWidget(parent), selector_(languages), timer_(this) {
  setObjectName("Stamp");
  QPalette back = palette();
  back.setColor(QPalette::Window, widgets::ColourFromBgr(kBackColour));
  back.setColor(QPalette::WindowText, Qt::black);
  setPalette(back);
  setAutoFillBackground(true);

  heading_ = new widgets::TextLine(this);
  heading_->setObjectName(QString::fromUtf8("Überschrift"));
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

  setTabOrder(reset_, level_);
  setTabOrder(level_, log_file_);
  setTabOrder(log_file_, chooser_);

  resize(sizeHint());
  Place();
}

StampWidget::~StampWidget() = default;

double StampWidget::HeightTwips() const { return height() * 1440.0 / logicalDpiY(); }

QSize StampWidget::sizeHint() const {
  return QSize(widgets::TwipsToPixels(kDesignWidth, logicalDpiX()),
               widgets::TwipsToPixels(kDesignHeight, logicalDpiY()));
}

QSize StampWidget::minimumSizeHint() const { return sizeHint() / 2; }

void StampWidget::SetLanguageChooserVisible(bool visible) { chooser_->setVisible(visible); }

void StampWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Place();
}

void StampWidget::Place() {
  QSize design = sizeHint();
  double sx = design.width() > 0 ? double(width()) / design.width() : 1.0;
  double sy = design.height() > 0 ? double(height()) / design.height() : 1.0;
  double s = std::clamp(std::min(sx, sy), kMinScale, kMaxScale);
  scale_ = s;

  double dx = logicalDpiX(), dy = logicalDpiY();
  auto place = [&](QWidget* w, const TwipsRect& r) {
    w->setGeometry(widgets::ToPixels(r, dx, dy, s));
  };
  place(heading_, kHeading);
  place(comm_caption_, kCommCaption);
  place(comm_text_, kCommText);
  place(error_caption_, kErrorCaption);
  place(error_text_, kErrorText);
  place(indicator_, kIndicator);
  place(reset_, kReset);
  place(level_, kLevel);
  place(log_file_, kLogFile);
  place(chooser_, kChooser);

  if (s != font_scale_) {
    font_scale_ = s;
    heading_->setFont(widgets::HeadingFont(s));
    for (QWidget* w : {static_cast<QWidget*>(comm_caption_), static_cast<QWidget*>(comm_text_),
                       static_cast<QWidget*>(error_caption_), static_cast<QWidget*>(error_text_)}) {
      w->setFont(widgets::BodyFont(s));
    }
    for (QWidget* w : {static_cast<QWidget*>(reset_), static_cast<QWidget*>(level_),
                       static_cast<QWidget*>(log_file_), static_cast<QWidget*>(chooser_)}) {
      w->setFont(widgets::ButtonFont(s));
    }
  }
}

}  // namespace vk
