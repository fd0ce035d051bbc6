#pragma once

#include <QToolButton>
#include <string>

#include "platform/language/languages.h"

namespace vk {

/// The operator's language chooser: a small button showing the current language's
/// code; its menu lists the available languages. Choosing one switches the shared
/// Languages, which raises the change to every Stamp and label on it. Every chooser
/// on the same Languages shows the same language. `languages` must outlive it.
class LanguageChooser : public QToolButton {
 public:
  explicit LanguageChooser(Languages& languages, QWidget* parent = nullptr);
  ~LanguageChooser() override;

  /// Switches to `code` as the menu does; false for a language the texts lack.
  bool Choose(const std::string& code);

 private:
  void FillMenu();
  void ShowCurrent();
  Languages& languages_;
  int listener_ = 0;
};

}  // namespace vk
