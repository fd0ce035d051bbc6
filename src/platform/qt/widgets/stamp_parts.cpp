/*
 * Supplies the shared pieces of the stamp surface: conversion of twips and BGR colours to Qt's
 * units, its fonts, and the small widgets and services built on them. Setters keep the value they
 * were given and update the Qt side from it; the text and fill setters then call their change
 * hook, but only when the value differs. Clicks and ticks both reach the host's handlers through
 * RunHandler, which stops exceptions before they enter Qt's event loop. Captions follow the shared
 * Languages through a listener held for the label's lifetime.
 */
#include "platform/qt/widgets/stamp_parts.h"

#include <QCoreApplication>
#include <QPainter>
#include <QStyle>
#include <QtGlobal>
#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

namespace vk::widgets {

namespace {

constexpr double kTwipsPerInch = 1440.0;

// The scale multiplies the point size and the fraction is kept: 9.75 points at scale 1.5 gives
// 14.625.
QFont SurfaceFont(double points, bool bold, double scale) {
  QFont font;
  // Lucida Sans Unicode is rare on Linux; DejaVu Sans is as wide and always there.
  font.setFamilies({"Lucida Sans Unicode", "DejaVu Sans", "sans-serif"});
  font.setStyleHint(QFont::SansSerif);
  font.setPointSizeF(points * scale);
  font.setBold(bold);
  return font;
}

QString Rgb(const QColor& c) {
  return QStringLiteral("rgb(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

}  // namespace

// At 96 dpi a pixel is 15 twips, so 1000 twips is 66.67 and gives 67; halves round away from zero.
int TwipsToPixels(double twips, double dpi) {
  return static_cast<int>(std::lround(twips * dpi / kTwipsPerInch));
}

// Rounds the edges, not the width, so that neighbours sharing an edge in twips share it in pixels.
// At 96 dpi and scale 1, left 100 and width 100 give edges 7 and 13, and a neighbour starting at
// 200 also starts at 13; a width rounded by itself would be 7 and overlap it by one pixel.
QRect ToPixels(const TwipsRect& r, double dpi_x, double dpi_y, double scale) {
  int left = TwipsToPixels(r.left * scale, dpi_x);
  int top = TwipsToPixels(r.top * scale, dpi_y);
  int right = TwipsToPixels((r.left + r.width) * scale, dpi_x);
  int bottom = TwipsToPixels((r.top + r.height) * scale, dpi_y);
  return QRect(left, top, std::max(right - left, 0), std::max(bottom - top, 0));
}

// Red is the lowest byte: 0xFF8000 gives red 0, green 128, blue 255. The top byte is ignored.
QColor ColourFromBgr(int32_t bgr) {
  uint32_t v = static_cast<uint32_t>(bgr);
  return QColor(static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                static_cast<int>((v >> 16) & 0xFF));
}

// The inverse of ColourFromBgr. Alpha is dropped and the top byte stays zero, so the result is
// never negative.
int32_t BgrFromColour(const QColor& colour) {
  return static_cast<int32_t>((static_cast<uint32_t>(colour.blue()) << 16) |
                              (static_cast<uint32_t>(colour.green()) << 8) |
                              static_cast<uint32_t>(colour.red()));
}

QFont HeadingFont(double scale) { return SurfaceFont(14.25, true, scale); }
QFont BodyFont(double scale) { return SurfaceFont(9.75, true, scale); }
QFont ButtonFont(double scale) { return SurfaceFont(8.25, false, scale); }

void RunHandler(const std::function<void()>& handler, const char* what) {
  if (!handler) return;
  // A copy: the handler may replace itself (or its owner's handler) while it runs.
  std::function<void()> run = handler;
  try {
    run();
  } catch (const std::exception& e) {
    qWarning("Varkelon: %s handler raised: %s", what, e.what());
  } catch (...) {
    qWarning("Varkelon: %s handler raised an unknown error", what);
  }
}

// --- TextLine ---------------------------------------------------------------

TextLine::TextLine(QWidget* parent) : QLabel(parent) {
  // Plain text: a status text with '<' or '&' must show as it is, never as markup.
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  setWordWrap(false);
}

void TextLine::SetText(const std::string& text) {
  if (text == text_) return;
  text_ = text;
  const QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  setText(shown);
  // A line cut at its end stays whole one hover away.
  setToolTip(shown);
  if (changed) changed();
}

void TextLine::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QRect room = contentsRect();
  // Cut at paint time only, so text() stays whole and a resized label is cut afresh to its new
  // width.
  QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, room.width());
  style()->drawItemText(&painter, room, static_cast<int>(alignment()), palette(), isEnabled(),
                        shown, foregroundRole());
}

// --- CaptionLabel -----------------------------------------------------------

CaptionLabel::CaptionLabel(Languages& languages, std::string key, QWidget* parent)
    : QLabel(parent), languages_(languages), key_(std::move(key)) {
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  ShowKeyText();
  // The listener captures this, so the destructor must remove it, and the Languages must outlive
  // the label.
  listener_ = languages_.AddListener([this](int32_t) { ShowKeyText(); });
}

CaptionLabel::~CaptionLabel() { languages_.RemoveListener(listener_); }

void CaptionLabel::ShowKeyText() { setText(QString::fromStdString(languages_.Text(key_))); }

// --- Indicator --------------------------------------------------------------

void IndicatorLook::Paint(QPainter& painter, const QRect& box) const {
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(QPen(Qt::black, 1));
  painter.setBrush(ColourFromBgr(fill_bgr));
  // Half a pixel in, so the one-pixel border lies inside the box.
  painter.drawEllipse(QRectF(box).adjusted(0.5, 0.5, -0.5, -0.5));
}

IndicatorWidget::IndicatorWidget(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
}

void IndicatorWidget::SetFillColor(int32_t colour) {
  if (colour == look_.fill_bgr) return;
  look_.fill_bgr = colour;
  update();
  if (changed) changed();
}

void IndicatorWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  look_.Paint(painter, rect());
}

// --- GraphicalButton --------------------------------------------------------

GraphicalButton::GraphicalButton(const std::string& caption, QWidget* parent)
    : QPushButton(parent) {
  SetCaption(caption);
  ApplyStyle();
  // The handler is looked up at each click, so one set or replaced later takes effect without
  // reconnecting.
  connect(this, &QPushButton::clicked, this, [this] { RunHandler(on_click_, "click"); });
}

void GraphicalButton::SetCaption(const std::string& caption) {
  caption_ = caption;
  // '&' marks a shortcut on a button; the caption is shown as set.
  QString shown = QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size()));
  shown.replace(QLatin1Char('&'), QLatin1String("&&"));
  setText(shown);
}

void GraphicalButton::SetBackColor(int32_t colour) {
  // An unchanged colour skips the costly restyling; the constructor therefore calls ApplyStyle
  // itself to style the initial colour.
  if (colour == back_bgr_) return;
  back_bgr_ = colour;
  ApplyStyle();
}

void GraphicalButton::ApplyStyle() {
  // A style sheet, because only it draws a push button's background in the given
  // colour under every widget style.
  QColor back = ColourFromBgr(back_bgr_);
  // The pressed shade divides the colour's brightness by 1.15: a grey of 230 becomes about 200.
  setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: black;"
                               " border: 1px solid rgb(64, 64, 64); padding: 0px; }"
                               " QPushButton:pressed { background-color: %2; }"
                               " QPushButton:disabled { color: rgb(128, 128, 128); }"
                               " QPushButton:focus { border: 1px dotted black; }")
                    .arg(Rgb(back), Rgb(back.darker(115))));
}

// --- WidgetTimer ------------------------------------------------------------

void WidgetTimer::SetInterval(int milliseconds) {
  // A negative interval would never tick in the base timer; here it becomes 0.
  QtCycleTimer::SetInterval(std::max(milliseconds, 0));
}

void WidgetTimer::SetOnTick(std::function<void()> handler) {
  // The wrapper keeps a handler's exception out of the code that runs the ticks, and an empty
  // handler makes the tick do nothing.
  QtCycleTimer::SetOnTick([handler = std::move(handler)] { RunHandler(handler, "tick"); });
}

// --- EventPump --------------------------------------------------------------

void EventPump::ProcessPending() { QtMessagePump::PumpEvents(); }

}  // namespace vk::widgets
