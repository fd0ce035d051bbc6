#pragma once

#include <QPointer>
#include <QWidget>
#include <string>

#include "platform/services.h"

namespace vk {

/// The message box with only an OK button, shown modally over `parent` (or on its
/// own without one). It sets no title of its own. The text is shown as plain text.
class QtMessageBox : public MessageBox {
 public:
  explicit QtMessageBox(QWidget* parent = nullptr) : parent_(parent) {}
  void ShowOk(const std::string& text) override;

 private:
  QPointer<QWidget> parent_;
};

}  // namespace vk
