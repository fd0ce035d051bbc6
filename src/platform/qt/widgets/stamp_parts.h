#pragma once

// The child controls of a Stamp's Qt surface. Each holds what the core set on it
// and draws that; none of them knows anything of the exchange.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QRect>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/language/languages.h"
#include "platform/qt/core/qt_services.h"
#include "platform/surface.h"

class QPainter;

namespace vk::widgets {

/// A place on the surface in twips (Left, Top, Width, Height), as designed.
struct TwipsRect {
  int left, top, width, height;
};

/// Twips to pixels at `dpi` dots per inch, scaled by `scale`: pixels = twips * dpi /
/// 1440. Edges are rounded, not sizes, so that neighbours meet without gaps.
QRect ToPixels(const TwipsRect& r, double dpi_x, double dpi_y, double scale = 1.0);
int TwipsToPixels(double twips, double dpi);

/// Colours of the core are &H00BBGGRR values; the top byte is ignored.
QColor ColourFromBgr(int32_t bgr);
int32_t BgrFromColour(const QColor& colour);

/// The two fonts of the surface, with fallbacks where Lucida Sans Unicode is missing.
QFont HeadingFont(double scale = 1.0);
QFont BodyFont(double scale = 1.0);
QFont ButtonFont(double scale = 1.0);

/// A label that shows exactly the text set on it (`TextOff`); reading gives back
/// the bytes that were set, even where they are not valid UTF-8. A text longer than
/// the label ends in an ellipsis where it is cut; the whole text is the tooltip (and
/// QLabel::text()).
class TextLine : public QLabel, public TextLabel {
 public:
  explicit TextLine(QWidget* parent);
  const std::string& Text() const override { return text_; }
  void SetText(const std::string& text) override;
  /// Called after every change of the text.
  std::function<void()> changed;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string text_;
};

/// A label with a design-time text key: shows the key's text in the current language
/// and follows every language change by itself. `languages` must outlive it.
class CaptionLabel : public QLabel {
 public:
  CaptionLabel(Languages& languages, std::string key, QWidget* parent);
  ~CaptionLabel() override;
  const std::string& key() const { return key_; }

 private:
  void ShowKeyText();
  Languages& languages_;
  std::string key_;
  int listener_ = 0;
};

/// What the round indicator looks like: a circle filled with one colour. A value
/// that paints itself; the widget below only holds it.
struct IndicatorLook {
  int32_t fill_bgr = 0;
  void Paint(QPainter& painter, const QRect& box) const;
};

/// The round status indicator `ShapeKomm`.
class IndicatorWidget : public QWidget, public IndicatorShape {
 public:
  explicit IndicatorWidget(QWidget* parent);
  int32_t FillColor() const override { return look_.fill_bgr; }
  void SetFillColor(int32_t colour) override;
  /// Called after every change of the colour.
  std::function<void()> changed;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  IndicatorLook look_;
};

/// A graphical command button whose back colour is drawn as set.
class GraphicalButton : public QPushButton, public CommandButton {
 public:
  GraphicalButton(const std::string& caption, QWidget* parent);
  std::string Caption() const override { return caption_; }
  void SetCaption(const std::string& caption) override;
  bool Enabled() const override { return isEnabled(); }
  void SetEnabled(bool enabled) override { setEnabled(enabled); }
  int32_t BackColor() const override { return back_bgr_; }
  void SetBackColor(int32_t colour) override;
  void SetOnClick(std::function<void()> handler) override { on_click_ = std::move(handler); }

 private:
  void ApplyStyle();
  std::string caption_;
  int32_t back_bgr_ = 0xC0C0C0;
  std::function<void()> on_click_;
};

/// The cycle timer of a widget: a QtCycleTimer, so the panel's stations share the
/// thread's one schedule and its fair turns with the notifications, as the headless
/// host's do. Interval 1000 ms and disabled until told otherwise; a negative interval
/// counts as 0.
class WidgetTimer : public QtCycleTimer {
 public:
  void SetInterval(int milliseconds) override;
  void SetOnTick(std::function<void()> handler) override;
};

/// Lets pending events of the UI thread run.
class EventPump : public MessagePump {
 public:
  void ProcessPending() override;
};

/// Runs a handler the core gave a widget. Qt's event loop must never see an
/// exception, and the core's handlers report their own errors, so anything that
/// still escapes is only noted.
void RunHandler(const std::function<void()>& handler, const char* what);

}  // namespace vk::widgets
