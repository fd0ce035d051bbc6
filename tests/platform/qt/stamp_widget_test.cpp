#include <QAbstractButton>
#include <QAction>
#include <QEventLoop>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/language/languages.h"
#include "platform/qt/widgets/stamp_widget.h"
#include "qt_test_app.h"

namespace vk {
namespace {

using qttest::Describe;
using qttest::PixelAt;
using qttest::Render;

struct Twips {
  int left, top, width, height;
};

// Edges are converted, so neighbouring controls meet as they do in the design.
QRect Expected(const QWidget& w, const Twips& t, double scale = 1.0) {
  auto px = [](double twips, double dpi) {
    return static_cast<int>(std::lround(twips * dpi / 1440.0));
  };
  double dx = w.logicalDpiX(), dy = w.logicalDpiY();
  int left = px(t.left * scale, dx), top = px(t.top * scale, dy);
  int right = px((t.left + t.width) * scale, dx), bottom = px((t.top + t.height) * scale, dy);
  return QRect(left, top, right - left, bottom - top);
}

class StampWidgetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qttest::TestApp(); }
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(languages.LoadFolder(qttest::ShippedLanguageFolder(), error)) << error;
    ASSERT_TRUE(languages.SetCurrent("de"));
    widget = std::make_unique<StampWidget>(languages);
    widget->show();  // as a host does; a hidden widget defers its resize events
  }

  QWidget* Child(const char* name) {
    QWidget* w = widget->findChild<QWidget*>(QString::fromUtf8(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QLabel* Label(const char* name) { return qobject_cast<QLabel*>(Child(name)); }
  QString Shown(const char* name) {
    QLabel* l = Label(name);
    return l ? l->text() : QString("<no label>");
  }
  QString Text(const std::string& key) { return QString::fromStdString(languages.Text(key)); }
  QPushButton* Button(CommandButton& b) { return dynamic_cast<QPushButton*>(&b); }
  QColor IndicatorCentre() {
    QImage image = Render(*widget);
    return PixelAt(image, Child("ShapeKomm")->geometry().center());
  }
  void ChooseThroughTheMenu(const std::string& code) {
    QMenu* menu = widget->languageChooser().menu();
    ASSERT_NE(menu, nullptr);
    emit menu->aboutToShow();
    QAction* chosen = nullptr;
    for (QAction* a : menu->actions()) {
      if (a->data().toString().toStdString() == code) chosen = a;
    }
    ASSERT_NE(chosen, nullptr) << code;
    chosen->trigger();
    QCoreApplication::processEvents();
  }

  Languages languages;  // declared first: outlives the widget
  std::unique_ptr<StampWidget> widget;
};

TEST_F(StampWidgetTest, DesignTimeStateOfTheControls) {
  // Given a newly created surface, should show the design-time captions, enabled
  // states, colours, an idle timer, a black indicator and empty lines.
  EXPECT_EQ(widget->ResetButton().Caption(), "Reset");
  EXPECT_EQ(widget->LevelButton().Caption(), "Command2");
  EXPECT_EQ(widget->LogFileButton().Caption(), "Log file");
  EXPECT_FALSE(widget->ResetButton().Enabled());
  EXPECT_FALSE(Button(widget->ResetButton())->isEnabled());
  EXPECT_TRUE(widget->LevelButton().Enabled());
  EXPECT_TRUE(widget->LogFileButton().Enabled());
  for (CommandButton* b :
       {&widget->ResetButton(), &widget->LevelButton(), &widget->LogFileButton()}) {
    EXPECT_EQ(b->BackColor(), 0xC0C0C0) << b->Caption();
  }
  EXPECT_FALSE(widget->Timer().Enabled());
  EXPECT_EQ(widget->Indicator().FillColor(), 0);
  EXPECT_EQ(widget->Heading().Text(), "");
  EXPECT_EQ(widget->CommText().Text(), "");
  EXPECT_EQ(widget->ErrorText().Text(), "");
  EXPECT_TRUE(widget->autoFillBackground());
  EXPECT_EQ(widget->palette().color(QPalette::Window), QColor(192, 192, 192));
  // The tab order of the buttons: Reset, level, log file.
  EXPECT_EQ(Button(widget->ResetButton())->nextInFocusChain(), Button(widget->LevelButton()));
  EXPECT_EQ(Button(widget->LevelButton())->nextInFocusChain(), Button(widget->LogFileButton()));
}

TEST_F(StampWidgetTest, TimerIsCreatedWithTheCycleInterval) {
  // Given a new surface, should carry a timer of 1000 ms that does not run.
  auto* timer = dynamic_cast<widgets::WidgetTimer*>(&widget->Timer());
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->Interval(), 1000);
  EXPECT_FALSE(timer->Enabled());
}

// The heading and the two lines reach up to the button after them, this far apart.
constexpr int kGapTwips = 60;

/// A text's expected place: from its design place up to `right` less the gap.
QRect UpTo(const QWidget& w, const Twips& t, int right, double scale = 1.0) {
  QRect r = Expected(w, t, scale);
  int gap = static_cast<int>(std::lround(kGapTwips * scale * w.logicalDpiX() / 1440.0));
  r.setRight(right - gap - 1);
  return r;
}

TEST_F(StampWidgetTest, ControlsSitAtTheirDesignPlaces) {
  // Given the design size, should place every control at its twips converted at the
  // widget's logical DPI; the heading and the lines end a few pixels before the
  // buttons after them instead of running under them.
  static const struct {
    const char* name;
    Twips place;
  } cases[] = {
      {"KommBeschriftung", {330, 435, 3075, 330}}, {"FehlerBeschriftung", {330, 765, 3075, 330}},
      {"ShapeKomm", {45, 465, 270, 270}},          {"CommandReset", {9975, 60, 1215, 390}},
      {"CommandLevel", {10890, 675, 300, 390}},    {"CommandLogFile", {9975, 675, 855, 390}},
      {"VWLanguage", {4875, 735, 450, 450}},
  };
  ASSERT_EQ(widget->size(), widget->sizeHint());
  for (const auto& c : cases) {
    QWidget* w = Child(c.name);
    ASSERT_NE(w, nullptr) << c.name;
    EXPECT_EQ(w->geometry(), Expected(*widget, c.place)) << c.name;
  }
  const int buttons = Expected(*widget, {9975, 60, 1215, 390}).left();
  EXPECT_EQ(Child("Überschrift")->geometry(), UpTo(*widget, {45, 45, 11145, 390}, buttons));
  EXPECT_EQ(Child("KommText")->geometry(), UpTo(*widget, {3465, 435, 7725, 330}, buttons));
  EXPECT_EQ(Child("FehlerText")->geometry(), UpTo(*widget, {3465, 765, 7725, 330}, buttons));
  if (widget->logicalDpiX() == 96 && widget->logicalDpiY() == 96) {
    // 15 twips a pixel: the numbers a designer would check by hand.
    EXPECT_EQ(Child("KommText")->geometry(), QRect(231, 29, 430, 22));
    EXPECT_EQ(widget->sizeHint(), QSize(749, 76));
  }
}

TEST_F(StampWidgetTest, SizeHintIsTheDesignSizeAndHeightIsGivenInTwips) {
  // Given the design size, should hint 11235 x 1140 twips and report about 1140 twips
  // of height; at twice the height, twice as much.
  QSize hint = widget->sizeHint();
  QRect design = Expected(*widget, {0, 0, 11235, 1140});
  EXPECT_EQ(hint, design.size());
  double one_pixel = 1440.0 / widget->logicalDpiY();
  EXPECT_NEAR(widget->HeightTwips(), 1140, one_pixel / 2);
  widget->resize(hint.width() * 2, hint.height() * 2);
  EXPECT_NEAR(widget->HeightTwips(), 2280, one_pixel);
}

TEST_F(StampWidgetTest, FontsAreTheDesignFontsWithAFallback) {
  // Given a new surface, should use Lucida Sans Unicode (or its fallback) 14.25 pt bold
  // for the heading and 9.75 pt bold for the captions and lines.
  static const struct {
    const char* name;
    double points;
  } cases[] = {
      {"Überschrift", 14.25},       {"KommBeschriftung", 9.75}, {"KommText", 9.75},
      {"FehlerBeschriftung", 9.75}, {"FehlerText", 9.75},
  };
  for (const auto& c : cases) {
    QFont f = Child(c.name)->font();
    ASSERT_FALSE(f.families().isEmpty()) << c.name;
    EXPECT_EQ(f.families().front(), "Lucida Sans Unicode") << c.name;
    EXPECT_GE(f.families().size(), 2) << c.name << ": no fallback family";
    EXPECT_DOUBLE_EQ(f.pointSizeF(), c.points) << c.name;
    EXPECT_TRUE(f.bold()) << c.name;
    EXPECT_FALSE(QFontInfo(f).family().isEmpty()) << c.name << ": no font found at all";
  }
}

TEST_F(StampWidgetTest, AResizeZoomsTheSurfaceByTheSmallerFactor) {
  // Given the host resizes the surface, should zoom children and fonts by the smaller
  // of the two factors, keep the top-left anchor, give width beyond that to the texts
  // with the buttons at the right edge, and survive a size of nothing.
  QSize hint = widget->sizeHint();
  widget->resize(hint * 2);
  EXPECT_DOUBLE_EQ(widget->scale(), 2.0);
  QRect reset = Expected(*widget, {9975, 60, 1215, 390}, 2.0);
  EXPECT_EQ(Child("CommandReset")->geometry(), reset);
  EXPECT_EQ(Child("KommText")->geometry(),
            UpTo(*widget, {3465, 435, 7725, 330}, reset.left(), 2.0));
  EXPECT_DOUBLE_EQ(Child("Überschrift")->font().pointSizeF(), 28.5);

  widget->resize(hint.width() * 3, hint.height());  // wider only: the height decides
  EXPECT_DOUBLE_EQ(widget->scale(), 1.0);
  const int wider = hint.width() * 2;
  reset = Expected(*widget, {9975, 60, 1215, 390}).translated(wider, 0);
  EXPECT_EQ(Child("CommandReset")->geometry(), reset);
  EXPECT_EQ(Child("CommandLevel")->geometry(),
            Expected(*widget, {10890, 675, 300, 390}).translated(wider, 0));
  EXPECT_EQ(Child("CommandLogFile")->geometry(),
            Expected(*widget, {9975, 675, 855, 390}).translated(wider, 0));
  EXPECT_EQ(Child("KommText")->geometry(), UpTo(*widget, {3465, 435, 7725, 330}, reset.left()));
  EXPECT_EQ(Child("Überschrift")->geometry(), UpTo(*widget, {45, 45, 11145, 390}, reset.left()));
  EXPECT_DOUBLE_EQ(Child("Überschrift")->font().pointSizeF(), 14.25);

  widget->resize(0, 0);
  EXPECT_GT(widget->scale(), 0.0);
  EXPECT_GT(Child("Überschrift")->font().pointSizeF(), 0.0);
  widget->resize(hint);
  EXPECT_DOUBLE_EQ(widget->scale(), 1.0);
  EXPECT_EQ(Child("ShapeKomm")->geometry(), Expected(*widget, {45, 465, 270, 270}));
}

/// `widget` drawn into an image with `ratio` device pixels a pixel (2: a screen at
/// 200 %).
QImage RenderAt(QWidget& widget, qreal ratio) {
  widget.ensurePolished();
  QImage image(widget.size() * ratio, QImage::Format_ARGB32);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::white);
  widget.render(&image);
  return image;
}

/// Pixels of `image` inside `box` (widget pixels) that are not `back`.
int PixelsOtherThan(const QImage& image, const QRect& box, const QColor& back) {
  const qreal ratio = image.devicePixelRatio();
  QRect device(
      QPoint(qRound(box.left() * ratio), qRound(box.top() * ratio)),
      QPoint(qRound((box.right() + 1) * ratio) - 1, qRound((box.bottom() + 1) * ratio) - 1));
  int other = 0;
  for (int y = device.top(); y <= device.bottom(); ++y) {
    for (int x = device.left(); x <= device.right(); ++x) {
      other += image.pixelColor(x, y) != back ? 1 : 0;
    }
  }
  return other;
}

/// The rightmost column (widget pixels) of `box` holding a dark (text) pixel; -1 if none.
int RightmostInk(const QImage& image, const QRect& box) {
  const qreal ratio = image.devicePixelRatio();
  for (int x = qRound((box.right() + 1) * ratio) - 1; x >= qRound(box.left() * ratio); --x) {
    for (int y = qRound(box.top() * ratio); y < qRound((box.bottom() + 1) * ratio); ++y) {
      if (image.pixelColor(x, y).lightness() < 96) return static_cast<int>(x / ratio);
    }
  }
  return -1;
}

TEST_F(StampWidgetTest, LongTextsEndBeforeTheButtonsAtEveryScale) {
  // Given a heading, a communication line and an error line far too long for the
  // surface, at 100 % and 200 % (the widget zoomed, and a screen of two device pixels
  // a pixel), no text pixel should lie where a button is, the texts should use the
  // width up to the buttons, cut with an ellipsis, and keep the whole text as tooltip;
  // a wider surface should show more of each line.
  const std::string tail(300, 'W');
  widget->Heading().SetText("M1_StampInspection_3 - " + tail);
  widget->CommText().SetText(languages.Text("@RazoZovuriviz.System.14") + " " + tail);
  widget->ErrorText().SetText("21:22:05 #5: Transfer fault: DataOrvitoPLC  Data " + tail);
  widget->SetStateBadge("station error 53", 0x0000C0, 0xFFFFFF);
  const QColor back(192, 192, 192);
  const QSize hint = widget->sizeHint();
  static const struct {
    const char* what;
    QSize size;  // in design sizes
    qreal ratio;
  } cases[] = {
      {"100 %", {1, 1}, 1.0},
      {"200 %, the widget zoomed", {2, 2}, 1.0},
      {"200 %, a screen at twice the pixels", {1, 1}, 2.0},
      {"200 % on a wide surface", {3, 1}, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    widget->resize(hint.width() * c.size.width(), hint.height() * c.size.height());
    std::vector<QWidget*> buttons = {Child("CommandReset"), Child("CommandLevel"),
                                     Child("CommandLogFile")};
    for (QWidget* b : buttons) b->hide();  // what lies under them shows then
    QImage image = RenderAt(*widget, c.ratio);
    for (QWidget* b : buttons) {
      EXPECT_EQ(0, PixelsOtherThan(image, b->geometry(), back)) << b->objectName().toStdString();
      b->show();
    }
    for (const char* name : {"Überschrift", "KommText", "FehlerText"}) {
      QLabel* line = Label(name);
      QRect box = line->geometry();
      int ink = RightmostInk(image, box);
      EXPECT_GT(ink, box.right() - box.width() / 8) << name << ": the text uses its width";
      EXPECT_EQ(line->toolTip(), line->text()) << name;
    }
  }
  widget->resize(hint);
  QImage narrow = RenderAt(*widget, 1.0);
  int narrow_ink = RightmostInk(narrow, Label("FehlerText")->geometry());
  widget->resize(hint.width() * 2, hint.height());
  QImage wide = RenderAt(*widget, 1.0);
  EXPECT_GT(RightmostInk(wide, Label("FehlerText")->geometry()), narrow_ink + hint.width() / 2)
      << "widening the surface shows more of the line";
  std::filesystem::path shots =
      std::filesystem::path(VARKELON_BIN_DIR).parent_path() / "screenshots";
  std::filesystem::create_directories(shots);
  EXPECT_TRUE(wide.save(QString::fromStdString((shots / "stamp_widget_long.png").string())));
}

TEST_F(StampWidgetTest, IndicatorDrawsTheColourOfEachState) {
  // Given each indicator colour the core sets, should keep the value and paint the
  // circle's centre in that colour (colours are &H00BBGGRR).
  static const struct {
    const char* state;
    int32_t bgr;
    QColor rgb;
  } cases[] = {
      {"0 starting", 0x000000, QColor(0, 0, 0)},       {"1 in order", 0x008000, QColor(0, 128, 0)},
      {"2 connecting", 0x00FFFF, QColor(255, 255, 0)}, {"3..5 fault", 0x0000C0, QColor(192, 0, 0)},
      {"back to starting", 0x000000, QColor(0, 0, 0)},
  };
  EXPECT_EQ(Describe(IndicatorCentre()), Describe(QColor(0, 0, 0))) << "at creation";
  for (const auto& c : cases) {
    widget->Indicator().SetFillColor(c.bgr);
    EXPECT_EQ(widget->Indicator().FillColor(), c.bgr) << c.state;
    EXPECT_EQ(Describe(IndicatorCentre()), Describe(c.rgb)) << c.state;
  }
}

TEST_F(StampWidgetTest, IndicatorIgnoresTheTopByteOfAColour) {
  // Given a colour with its top byte set, should keep the value as set and draw its
  // low three bytes.
  widget->Indicator().SetFillColor(static_cast<int32_t>(0x8000C000));
  EXPECT_EQ(widget->Indicator().FillColor(), static_cast<int32_t>(0x8000C000));
  EXPECT_EQ(Describe(IndicatorCentre()), Describe(QColor(0, 192, 0)));
}

TEST_F(StampWidgetTest, LogFileButtonTurnsRedAndGreyAgain) {
  // Given the core colours the log-file button red and then grey, should draw its
  // background in each colour and give back the value set.
  static const struct {
    int32_t bgr;
    QColor rgb;
  } steps[] = {{0x0000FF, QColor(255, 0, 0)}, {0xC0C0C0, QColor(192, 192, 192)}};
  QPushButton* button = Button(widget->LogFileButton());
  ASSERT_NE(button, nullptr);
  for (const auto& s : steps) {
    widget->LogFileButton().SetBackColor(s.bgr);
    EXPECT_EQ(widget->LogFileButton().BackColor(), s.bgr);
    QImage image = Render(*widget);
    // Just inside the border, away from the caption.
    QPoint inside = button->geometry().topLeft() + QPoint(3, button->height() / 2);
    EXPECT_EQ(Describe(PixelAt(image, inside)), Describe(s.rgb)) << std::hex << s.bgr;
  }
  // The other buttons keep their own colour.
  EXPECT_EQ(widget->ResetButton().BackColor(), 0xC0C0C0);
}

TEST_F(StampWidgetTest, AClickCallsTheHandlerOfEnabledButtonsOnly) {
  // Given handlers set on the three buttons, should call the clicked button's handler,
  // none while the button is disabled, and only the latest handler.
  std::vector<std::string> clicks;
  for (CommandButton* b :
       {&widget->ResetButton(), &widget->LevelButton(), &widget->LogFileButton()}) {
    b->SetOnClick([&clicks, b] { clicks.push_back(b->Caption()); });
  }
  Button(widget->ResetButton())->click();  // disabled at creation
  Button(widget->LevelButton())->click();
  Button(widget->LogFileButton())->click();
  widget->ResetButton().SetEnabled(true);
  EXPECT_TRUE(Button(widget->ResetButton())->isEnabled());
  Button(widget->ResetButton())->click();
  EXPECT_EQ(clicks, (std::vector<std::string>{"Command2", "Log file", "Reset"}));

  widget->LevelButton().SetOnClick([&clicks] { clicks.push_back("new handler"); });
  Button(widget->LevelButton())->click();
  EXPECT_EQ(clicks.back(), "new handler");
}

TEST_F(StampWidgetTest, AHandlerMayReplaceItselfOrRaiseWithoutHarm) {
  // Given a handler that replaces itself while it runs, and one that raises, should
  // finish the running handler safely and keep the button working.
  int first = 0, second = 0;
  CommandButton& level = widget->LevelButton();
  level.SetOnClick([&] {
    level.SetOnClick([&] { ++second; });
    ++first;  // runs after its own std::function was replaced
  });
  Button(level)->click();
  Button(level)->click();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);

  level.SetOnClick([] { throw std::runtime_error("handler failed"); });
  Button(level)->click();  // must not reach Qt's event handling
  level.SetOnClick([&] { ++second; });
  Button(level)->click();
  EXPECT_EQ(second, 2);
}

TEST_F(StampWidgetTest, ButtonCaptionIsShownAsSet) {
  // Given captions set by the core, should show each literally ('&' is no shortcut)
  // and give it back unchanged.
  static const struct {
    std::string caption;
    QString shown;
  } cases[] = {{"3", "3"}, {"0", "0"}, {"R&D", "R&&D"}, {"", ""}};
  for (const auto& c : cases) {
    widget->LevelButton().SetCaption(c.caption);
    EXPECT_EQ(widget->LevelButton().Caption(), c.caption);
    EXPECT_EQ(Button(widget->LevelButton())->text(), c.shown) << c.caption;
  }
}

TEST_F(StampWidgetTest, LinesShowExactlyTheTextSet) {
  // Given texts set on the heading and both lines, should show them as plain text and
  // give back the very bytes that were set, even where they are not UTF-8.
  static const std::string cases[] = {
      "M1_StampInspection_3 - Prüfstation 3",
      "21:22:05 #5: <b>Data</b> & 'Hand' \"short\"",
      "",
      std::string("bytes \xff\xfe of another code page"),
  };
  static const char* names[] = {"Überschrift", "KommText", "FehlerText"};
  TextLabel* labels[] = {&widget->Heading(), &widget->CommText(), &widget->ErrorText()};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Label(names[i])->textFormat(), Qt::PlainText) << names[i];
    for (const std::string& text : cases) {
      labels[i]->SetText(text);
      EXPECT_EQ(labels[i]->Text(), text) << names[i];
      EXPECT_EQ(Shown(names[i]), QString::fromUtf8(text.data(), text.size())) << names[i];
    }
  }
}

TEST_F(StampWidgetTest, LanguageChooserIsHiddenUntilTheHostShowsIt) {
  // Given a new surface, should keep the chooser off the error line until the host
  // asks for it, and then show it at its design place.
  LanguageChooser& chooser = widget->languageChooser();
  EXPECT_FALSE(chooser.isVisible());
  widget->SetLanguageChooserVisible(true);
  EXPECT_TRUE(chooser.isVisible());
  EXPECT_EQ(chooser.geometry(), Expected(*widget, {4875, 735, 450, 450}));
  widget->SetLanguageChooserVisible(false);
  EXPECT_FALSE(chooser.isVisible());
}

TEST_F(StampWidgetTest, CaptionsShowTheirKeysTextAndFollowALanguageChange) {
  // Given the captions in German, when the operator chooses English in the chooser,
  // should raise the change to the Stamp's handler and show both captions in English,
  // on every surface of the shared languages.
  EXPECT_EQ(Shown("KommBeschriftung"), Text("@RazoZovuriviz.System.1"));
  EXPECT_EQ(Shown("FehlerBeschriftung"), Text("@RazoZovuriviz.System.2"));
  EXPECT_EQ(widget->languageChooser().text(), "DE");
  StampWidget other(languages);
  std::vector<int32_t> changes;
  widget->Language().SetOnLanguageChange([&](int32_t id) { changes.push_back(id); });
  QString german = Shown("KommBeschriftung");

  ChooseThroughTheMenu("en");

  EXPECT_EQ(languages.current(), "en");
  EXPECT_EQ(changes, (std::vector<int32_t>{languages.CurrentId()}));
  EXPECT_EQ(widget->Language().GetText("@RazoZovuriviz.Status.4"),
            languages.Text("@RazoZovuriviz.Status.4"));
  EXPECT_NE(Shown("KommBeschriftung"), german);
  EXPECT_EQ(Shown("KommBeschriftung"), Text("@RazoZovuriviz.System.1"));
  EXPECT_EQ(Shown("FehlerBeschriftung"), Text("@RazoZovuriviz.System.2"));
  auto* others = other.findChild<QLabel*>("KommBeschriftung");
  ASSERT_NE(others, nullptr);
  EXPECT_EQ(others->text(), Text("@RazoZovuriviz.System.1"));
  EXPECT_EQ(widget->languageChooser().text(), "EN");
  EXPECT_EQ(other.languageChooser().text(), "EN");
}

TEST_F(StampWidgetTest, ChooserListsEveryLanguageAndTicksTheCurrent) {
  // Given the shipped languages, should offer each of them once and tick the current.
  QMenu* menu = widget->languageChooser().menu();
  emit menu->aboutToShow();
  emit menu->aboutToShow();  // opening twice must not list them twice
  ASSERT_EQ(static_cast<size_t>(menu->actions().size()), languages.available().size());
  for (QAction* a : menu->actions()) {
    EXPECT_EQ(a->isChecked(), a->data().toString().toStdString() == languages.current())
        << a->text().toStdString();
  }
  languages.SetCurrent("en");
  for (QAction* a : menu->actions()) {
    EXPECT_EQ(a->isChecked(), a->data().toString() == "en") << a->text().toStdString();
  }
}

TEST_F(StampWidgetTest, AChangeAfterASurfaceIsGoneReachesOnlyTheLiving) {
  // Given a second surface with a handler that is destroyed, should raise a later
  // change only to the surfaces still there.
  int gone = 0, living = 0;
  auto other = std::make_unique<StampWidget>(languages);
  other->Language().SetOnLanguageChange([&](int32_t) { ++gone; });
  widget->Language().SetOnLanguageChange([&](int32_t) { ++living; });
  other.reset();
  ASSERT_TRUE(widget->languageChooser().Choose("en"));
  EXPECT_EQ(gone, 0);
  EXPECT_EQ(living, 1);
  EXPECT_FALSE(widget->languageChooser().Choose("xx"));
  EXPECT_EQ(languages.current(), "en");
  EXPECT_EQ(living, 1);
}

TEST(StampWidgetMissingText, AKeyTheFileLacksShowsTheKeyItself) {
  // Given language files without a caption's key, should show the key itself on the
  // caption, in each language that lacks it.
  qttest::TestApp();
  qttest::ScratchDir dir;
  qttest::WriteText(dir.File("de.lang"),
                    "name = Deutsch\n@RazoZovuriviz.System.1 = Kommunikation:\n");
  qttest::WriteText(dir.File("en.lang"), "name = English\n");
  Languages languages;
  std::string error;
  ASSERT_TRUE(languages.LoadFolder(dir.path.string(), error)) << error;
  StampWidget widget(languages);
  auto caption = [&](const char* name) { return widget.findChild<QLabel*>(name)->text(); };
  EXPECT_EQ(caption("KommBeschriftung"), QString::fromUtf8("Kommunikation:"));
  EXPECT_EQ(caption("FehlerBeschriftung"), "@RazoZovuriviz.System.2");
  EXPECT_EQ(widget.Language().GetText("@RazoZovuriviz.Status.4"), "@RazoZovuriviz.Status.4");
  ASSERT_TRUE(languages.SetCurrent("en"));
  EXPECT_EQ(caption("KommBeschriftung"), "@RazoZovuriviz.System.1");
}

TEST_F(StampWidgetTest, TimerTicksWhileEnabledAndStopsWhenDisabled) {
  // Given the timer enabled with a short interval and a tick that disables it, as the
  // cycle does, should tick once and then stay off.
  int ticks = 0;
  QEventLoop loop;
  widget->Timer().SetOnTick([&] {
    ++ticks;
    widget->Timer().SetEnabled(false);
    loop.quit();
  });
  widget->Timer().SetInterval(1);
  widget->Timer().SetEnabled(true);
  widget->Timer().SetEnabled(true);  // enabling twice keeps one timer
  EXPECT_TRUE(widget->Timer().Enabled());
  QTimer guard;  // ends a broken timer's wait instead of hanging
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  guard.start(10000);
  loop.exec();
  ASSERT_EQ(ticks, 1);
  EXPECT_FALSE(widget->Timer().Enabled());
  QCoreApplication::processEvents();
  EXPECT_EQ(ticks, 1);
}

TEST_F(StampWidgetTest, PumpRunsPendingEvents) {
  // Given an event posted to the UI thread, should run it when the core pumps.
  bool ran = false;
  QMetaObject::invokeMethod(
      widget.get(), [&] { ran = true; }, Qt::QueuedConnection);
  EXPECT_FALSE(ran);
  widget->Pump().ProcessPending();
  EXPECT_TRUE(ran);
}

TEST_F(StampWidgetTest, RenderedSurfaceShowsTheStationState) {
  // Given a station with a fault on its error line, should render the grey surface,
  // the dark red indicator and the red log-file button; the picture is written as a
  // PNG for a person to look at.
  widget->Heading().SetText("M1_StampInspection_3 - " + languages.Text("@Varkelon.M1.Part3.0"));
  widget->CommText().SetText(languages.Text("@RazoZovuriviz.System.12") + " : 00:04");
  widget->ErrorText().SetText("21:22:05 #4: " + languages.Text("@RazoZovuriviz.Status.4"));
  widget->Indicator().SetFillColor(0x0000C0);
  widget->LogFileButton().SetBackColor(0x0000FF);
  widget->LevelButton().SetCaption("1");
  widget->ResetButton().SetEnabled(true);
  QImage image = Render(*widget);
  EXPECT_EQ(Describe(PixelAt(image, Child("ShapeKomm")->geometry().center())),
            Describe(QColor(192, 0, 0)));
  // The back colour between the indicator and the error caption's row.
  EXPECT_EQ(Describe(PixelAt(image, QPoint(2, widget->height() - 2))),
            Describe(QColor(192, 192, 192)));
  std::filesystem::path shots =
      std::filesystem::path(VARKELON_BIN_DIR).parent_path() / "screenshots";
  std::filesystem::create_directories(shots);
  EXPECT_TRUE(image.save(QString::fromStdString((shots / "stamp_widget.png").string())));
}

}  // namespace
}  // namespace vk
