#pragma once

#include <QLabel>
#include <functional>
#include <string>

#include "platform/language/languages.h"
#include "runtime/alarm_list.h"

namespace vk::views {

/// The line that names each connection that is down while its alarm is active, the
/// PLC's first: "⚠ PLC not reachable since 20:23:09 · MQTT broker not connected since
/// ..." (runtime::ConnectionNotices), dark red on a pale yellow, in bold with a mark, so
/// it reads without its colour; hidden while every connection is up. It follows the
/// alarm list and the language by itself. The list and the languages must outlive it.
class ConnectionNotice : public QLabel, private runtime::AlarmList::Listener {
 public:
  ConnectionNotice(runtime::AlarmList& alarms, Languages& languages, QWidget* parent = nullptr);
  ~ConnectionNotice() override;

  /// What it says; empty while it is hidden.
  std::string Text() const;
  /// Called after it was shown or hidden (its room in a layout changed).
  std::function<void()> on_shown;

 private:
  void AlarmChanged(const runtime::Alarm& alarm, runtime::AlarmList::Change change) override;
  void Update();

  runtime::AlarmList& alarms_;
  Languages& languages_;
  int listener_ = 0;
};

}  // namespace vk::views
