/*
 * Rebuilds the label's single line when a connection alarm or the language changes; whether that
 * line is empty alone decides if the label is shown.
 */
#include "views/connection_notice.h"

#include <vector>

#include "runtime/alarm_keeper.h"

namespace vk::views {

namespace {

const char kStyle[] =
    "QLabel { background-color: #fff4c0; color: #900000; font-weight: bold;"
    " border: 1px solid #c08000; padding: 1px 4px; }";

}  // namespace

ConnectionNotice::ConnectionNotice(runtime::AlarmList& alarms, Languages& languages,
                                   QWidget* parent)
    : QLabel(parent), alarms_(alarms), languages_(languages) {
  setObjectName("ConnectionNotice");
  setTextFormat(Qt::PlainText);
  setStyleSheet(kStyle);
  // An explicit hide: without it a child label would appear, empty, as soon as its parent is
  // shown.
  setVisible(false);
  alarms_.AddListener(this);
  listener_ = languages_.AddListener([this](int32_t) { Update(); });
  Update();
}

ConnectionNotice::~ConnectionNotice() {
  languages_.RemoveListener(listener_);
  alarms_.RemoveListener(this);
}

// isHidden() is the label's own state, so the text is given even while the window is not shown.
std::string ConnectionNotice::Text() const { return isHidden() ? "" : text().toStdString(); }

void ConnectionNotice::AlarmChanged(const runtime::Alarm& alarm,
                                    runtime::AlarmList::Change change) {
  // Only a connection's raise, clear or end says something new here.
  if (alarm.kind != runtime::AlarmKind::Connection ||
      change == runtime::AlarmList::Change::Repeated) {
    return;
  }
  Update();
}

void ConnectionNotice::Update() {
  std::string line;
  for (const std::string& n : runtime::ConnectionNotices(alarms_, languages_)) {
    // Notices A and B give "⚠ A  ·  B".
    line += (line.empty() ? "\xE2\x9A\xA0 " : "  \xC2\xB7  ") + n;
  }
  const QString shown = QString::fromStdString(line);
  if (shown != text()) setText(shown);
  const bool visible = !line.empty();
  // Equal means the state must flip, so on_shown runs on a switch, not on a mere change of text.
  if (visible == isHidden()) {
    setVisible(visible);
    if (on_shown) on_shown();
  }
}

}  // namespace vk::views
