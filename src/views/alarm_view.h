#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/qt/exchange_runtime.h"
#include "views/alarm_list_model.h"

class QAction;
class QLabel;
class QPushButton;
class QSplitter;
class QTabWidget;
class QTableView;
class QTimer;

namespace vk::views {

/// The alarm list of a runtime as the panel shows it. Tabs with the active alarms
/// (grouped by cause while the list is in a flood) and the history, Time first, an
/// unacknowledged active alarm in bold with a mark (AlarmListModel); under them
/// Acknowledge (the selected rows; Return in the list), Acknowledge all (Ctrl+Shift+A
/// anywhere in the window) and Export as CSV...; acknowledgements are in the name of
/// this process's user and host. Beside the list, the operator's response to the
/// selected alarm (runtime::ResponseText), while none is selected to the most urgent
/// active one (the highest severity, the newest of those: a connection down before the
/// stations' faults that follow from it): what it means for the line, what to check
/// first, whom to call.
///
/// Its columns start at widths that show each one's heading and usual content; where the
/// list is narrower, they shrink together, so that every column still begins in view
/// with its first characters. Every word is from the language files and follows each
/// change of language. The runtime must outlive it.
class AlarmView : public QWidget {
 public:
  explicit AlarmView(runtime::ExchangeRuntime& runtime, QWidget* parent = nullptr);
  ~AlarmView() override;

  QTableView& alarmTable() { return *alarm_view_; }
  QTableView& historyTable() { return *history_view_; }
  QTabWidget& tabs() { return *tabs_; }
  AlarmListModel& activeModel() { return *alarm_model_; }

  /// Acknowledges the alarms of the rows selected in the active list, or every alarm
  /// of the active list; returns how many.
  size_t AcknowledgeSelected();
  size_t AcknowledgeAll();
  /// Writes the alarms' records (a line per raise, clear and acknowledgement) to
  /// `path` as CSV; on failure shows the reason in the environment's message box and
  /// returns false. The Export button asks for the path first.
  bool ExportEvents(const std::string& path);

  /// The alarm whose response is shown (0: none), and the response pane as shown: its
  /// heading, the alarm ("M1:1: no server (4)") and the response, a line each.
  uint64_t ResponseAlarm() const { return response_alarm_; }
  std::string ResponseText() const;

  /// Room for every column at its starting width, and the response beside it.
  QSize sizeHint() const override;

 private:
  QTableView* MakeTable(AlarmListModel* model, const char* name);
  void Retranslate();
  void Regroup();
  void UpdateResponse();
  /// The widths each column starts at, and the least that shows its first characters.
  void ColumnWidths(std::vector<int>& natural, std::vector<int>& least) const;
  void FitColumns();

  runtime::ExchangeRuntime& runtime_;
  Languages& languages_;
  AlarmListModel* alarm_model_ = nullptr;
  AlarmListModel* history_model_ = nullptr;
  QTableView* alarm_view_ = nullptr;
  QTableView* history_view_ = nullptr;
  QTabWidget* tabs_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QPushButton* acknowledge_ = nullptr;
  QPushButton* acknowledge_all_ = nullptr;
  QPushButton* export_ = nullptr;
  QAction* acknowledge_action_ = nullptr;
  QAction* acknowledge_all_action_ = nullptr;
  QWidget* response_pane_ = nullptr;
  QLabel* response_title_ = nullptr;
  QLabel* response_alarm_text_ = nullptr;
  QLabel* response_text_ = nullptr;
  QTimer* flood_timer_ = nullptr;  // a flood ends with time, not with a change
  uint64_t response_alarm_ = 0;
  int language_listener_ = 0;
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace vk::views
