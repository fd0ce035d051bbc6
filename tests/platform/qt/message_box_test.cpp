#include "platform/qt/widgets/qt_message_box.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <string>

#include "qt_test_app.h"

namespace vk {
namespace {

struct SeenBox {
  bool seen = false;
  QString text, title;
  Qt::TextFormat format = Qt::AutoText;
  QMessageBox::StandardButtons buttons;
};

// Answers the first message box that appears with OK, noting what it showed.
void AnswerTheBoxWithOk(SeenBox& seen) {
  auto* poll = new QTimer(qApp);
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, &seen] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(w);
      if (!box || !box->isVisible()) continue;
      seen.seen = true;
      seen.text = box->text();
      seen.title = box->windowTitle();
      seen.format = box->textFormat();
      seen.buttons = box->standardButtons();
      box->button(QMessageBox::Ok)->click();
      poll->deleteLater();
      poll->stop();
      return;
    }
  });
  poll->start();
}

TEST(QtMessageBoxTest, ShowsTheTextAsPlainTextWithOnlyOk) {
  // Given a message with markup-like characters, should show it literally in a box
  // with only OK and no title of its own, and return once OK is pressed.
  qttest::TestApp();
  SeenBox seen;
  AnswerTheBoxWithOk(seen);
  QtMessageBox box;
  const std::string text = "File '/tmp/<a>.ini' or Section [General] or Entry 'X' not found";
  box.ShowOk(text);
  ASSERT_TRUE(seen.seen);
  EXPECT_EQ(seen.text.toStdString(), text);
  EXPECT_EQ(seen.format, Qt::PlainText);
  EXPECT_EQ(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  EXPECT_TRUE(seen.title.isEmpty() || seen.title == QApplication::applicationDisplayName())
      << seen.title.toStdString();
}

TEST(QtMessageBoxTest, AParentThatIsGoneIsNoHarm) {
  // Given a box made for a window that has since been destroyed, should still show
  // the message on its own.
  qttest::TestApp();
  auto* window = new QWidget;
  QtMessageBox box(window);
  delete window;
  SeenBox seen;
  AnswerTheBoxWithOk(seen);
  box.ShowOk("still shown");
  ASSERT_TRUE(seen.seen);
  EXPECT_EQ(seen.text, "still shown");
}

}  // namespace
}  // namespace vk
