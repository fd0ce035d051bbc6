#include "platform/qt/widgets/qt_message_box.h"

#include <QMessageBox>

namespace vk {

void QtMessageBox::ShowOk(const std::string& text) {
  QMessageBox box(parent_.data());
  box.setIcon(QMessageBox::NoIcon);
  // Plain text: a message may quote a file's content or a path with '<' in it.
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  box.setStandardButtons(QMessageBox::Ok);
  box.setDefaultButton(QMessageBox::Ok);
  box.exec();
}

}  // namespace vk
