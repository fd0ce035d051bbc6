/*
 * Keeps a button and its menu in step with a shared Languages. A chosen entry only calls
 * SetCurrent; the button text, tooltip and check marks follow from the listener, so a change made
 * elsewhere shows in the same way. The listener is registered last, once the menu it touches
 * exists.
 */
#include "platform/qt/widgets/language_chooser.h"

#include <QActionGroup>
#include <QMenu>

namespace vk {

LanguageChooser::LanguageChooser(Languages& languages, QWidget* parent)
    : QToolButton(parent), languages_(languages) {
  setObjectName("VWLanguage");
  setPopupMode(QToolButton::InstantPopup);
  setToolButtonStyle(Qt::ToolButtonTextOnly);
  setAutoRaise(true);
  setStyleSheet("QToolButton::menu-indicator { image: none; width: 0px; }");  // compact
  auto* menu = new QMenu(this);
  setMenu(menu);
  // The list is built when it opens, so languages loaded later are offered too.
  connect(menu, &QMenu::aboutToShow, this, [this] { FillMenu(); });
  FillMenu();
  ShowCurrent();
  listener_ = languages_.AddListener([this](int32_t) { ShowCurrent(); });
}

LanguageChooser::~LanguageChooser() { languages_.RemoveListener(listener_); }

bool LanguageChooser::Choose(const std::string& code) { return languages_.SetCurrent(code); }

void LanguageChooser::FillMenu() {
  QMenu* list = menu();
  // clear() deletes the actions the menu owns but not the group, a child of the menu; without this
  // loop each opening would leave one more group behind.
  for (QActionGroup* old : list->findChildren<QActionGroup*>(Qt::FindDirectChildrenOnly))
    delete old;
  list->clear();
  auto* group = new QActionGroup(list);
  group->setExclusive(true);
  for (const Languages::Language& l : languages_.available()) {
    QString label = QString::fromStdString(l.name);
    // The code is added only where it differs from the name: "Deutsch" with code "de" becomes
    // "Deutsch (de)".
    if (l.name != l.code) label += QStringLiteral(" (%1)").arg(QString::fromStdString(l.code));
    QAction* action = list->addAction(label);
    action->setCheckable(true);
    action->setChecked(l.code == languages_.current());
    action->setData(QString::fromStdString(l.code));
    group->addAction(action);
    std::string code = l.code;
    // Queued: the menu must have closed before the change redraws every Stamp.
    connect(
        action, &QAction::triggered, this, [this, code] { Choose(code); }, Qt::QueuedConnection);
  }
}

void LanguageChooser::ShowCurrent() {
  setText(QString::fromStdString(languages_.current()).toUpper());
  // Without an entry for the current code the tooltip keeps its previous text.
  for (const Languages::Language& l : languages_.available()) {
    if (l.code == languages_.current()) setToolTip(QString::fromStdString(l.name));
  }
  for (QAction* action : menu()->actions()) {
    action->setChecked(action->data().toString().toStdString() == languages_.current());
  }
}

}  // namespace vk
