#pragma once

#include <QMainWindow>
#include <QPixmap>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/language/languages.h"
#include "platform/qt/widgets/language_chooser.h"
#include "platform/qt/widgets/stamp_widget.h"
#include "platform/services.h"
#include "program/host_options.h"
#include "runtime/qt/exchange_runtime.h"
#include "runtime/report_condenser.h"
#include "runtime/station_alarm.h"

class QAction;
class QDockWidget;
class QLabel;
class QMenu;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTabWidget;
class QTableView;
class QTableWidget;
class QTimer;

namespace vk {
class Stamp;
}

namespace vk::widgets {
class TextLine;
}

namespace vk::panel {

class AlarmListModel;
class SimulationMenu;

/// The operator panel: one Stamp on its StampWidget per station, stacked top to
/// bottom at the window's width with a small gap, in a window titled "Varkelon".
/// Above them a header names first every connection that is down ("PLC not reachable
/// since 20:23:09") and an alarm flood, then counts the stations per state and names
/// those not in order, so a station out of view still raises the alarm; beside each
/// indicator a badge gives the state in words and the status code the PLC holds, and
/// under each station a line names a connection that is down. The View menu offers a
/// compact view, one row per station (chosen at the start when the stations would not
/// fit the screen). Below, in a pane that takes the room the stations leave, the alarm
/// list of the runtime: the active alarms (grouped by cause in a flood) and the
/// history, each acknowledged by a button (or Return) or all at once (Ctrl+Shift+A),
/// and exported to CSV by its button. The status line shows the newest active alarm.
///
/// One language chooser (at the right of the menu bar) serves every station, and
/// every change of language is kept in `settings_file` (empty: not kept); every word
/// of the panel comes from the language files. With the simulation as the server the
/// menu bar also carries the Simulation menu.
///
/// The panel says so (a message box and an alarm) when the editor of "Log file" cannot
/// be started, and raises an alarm when the log level or the language cannot be stored.
///
/// The window owns the controls and destroys them before their surfaces; `runtime`
/// must outlive it. Closing the window calls `on_close` (the host stops the run
/// there), or, without one, sets Terminate on every control.
class PanelWindow : public QMainWindow {
 public:
  PanelWindow(runtime::ExchangeRuntime& runtime,
              const std::vector<stations::StationOption>& stations,
              const std::string& settings_file, QWidget* parent = nullptr);
  ~PanelWindow() override;

  /// Sets Init on every station in the order given; stops early once `stop()`
  /// turns true (a signal that came while an earlier station started).
  void InitStations(const std::function<bool()>& stop = nullptr);

  size_t size() const { return stations_.size(); }
  Stamp& control(size_t i) { return *stations_.at(i).stamp; }
  StampWidget& surface(size_t i) { return *stations_.at(i).widget; }
  LanguageChooser& languageChooser() { return *chooser_; }
  SimulationMenu* simulationMenu() { return simulation_; }

  /// The header's text as shown (whole, where the header cuts it).
  std::string HeaderText() const;
  /// Switches between the full view and the compact one (one row per station).
  void SetCompact(bool compact);
  bool compact() const;
  QTableWidget& stationTable() { return *table_; }
  /// The active alarms and the history.
  QTableView& alarmTable() { return *alarm_view_; }
  QTableView& historyTable() { return *history_view_; }
  QTabWidget& alarmTabs() { return *alarm_tabs_; }
  /// What station `i` shows of the connections' alarms (empty: nothing).
  std::string NoticeText(size_t i) const;

  /// Acknowledges the alarms of the rows selected in the active list, or every alarm
  /// of the active list; returns how many.
  size_t AcknowledgeSelected();
  size_t AcknowledgeAll();

  /// Writes the alarms' records (a line per raise, clear and acknowledgement) to
  /// `path` as CSV; on failure shows the reason in a message box and returns false.
  /// The Export button asks for the path first.
  bool ExportEvents(const std::string& path);

  /// The whole panel as a picture, every station included even where the window is
  /// smaller than its content (the window is grown to the content first).
  QPixmap GrabAll();

  std::function<void()> on_close;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Station {
    stations::StationOption option;
    std::string label;              // "M1:1"
    StampWidget* widget = nullptr;  // owned by the window's content
    QLabel* notice = nullptr;       // under it: a connection that is down
    std::unique_ptr<Stamp> stamp;
    runtime::StationAlarm* watch = nullptr;
  };
  /// Tells the window of the alarm list's changes.
  struct AlarmWatch : runtime::AlarmList::Listener {
    explicit AlarmWatch(PanelWindow& w) : window(w) {}
    void AlarmChanged(const runtime::Alarm& alarm, runtime::AlarmList::Change change) override;
    PanelWindow& window;
  };
  // The parts of the window, built in this order.
  void BuildHeader();
  std::vector<std::string> BuildStationColumn(const std::vector<stations::StationOption>& stations);
  void BuildCompactTable();
  void BuildAlarmDock();
  void BuildMenus(const std::vector<std::string>& names);
  void BuildLanguageCorner();
  void ConnectStations();
  void WatchEditor();

  void StationChanged(size_t i);
  void UpdateRow(size_t i);
  void UpdateHeader();
  /// The header, the notices, the grouping and the status line after a change of the
  /// alarms (or of the time: a flood ends by itself).
  void UpdateAlarms();
  void UpdateStatusLine();
  void GiveRoomToAlarms();
  int StationsHeight();
  void Retranslate();
  void LevelClicked(size_t i);
  void LanguageNotStored(const std::string& code);
  void EditorNotStarted(const std::vector<std::string>& argv, const std::string& why);
  void FitToContent();
  QSize ContentSize();

  runtime::ExchangeRuntime& runtime_;
  Languages& languages_;
  std::string settings_file_;
  std::vector<Station> stations_;
  widgets::TextLine* header_ = nullptr;
  widgets::TextLine* pair_line_ = nullptr;  // a host of a pair: its role, since when, why
  QStackedWidget* views_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QTableWidget* table_ = nullptr;
  QDockWidget* events_dock_ = nullptr;
  QTabWidget* alarm_tabs_ = nullptr;
  QTableView* alarm_view_ = nullptr;
  QTableView* history_view_ = nullptr;
  panel::AlarmListModel* alarm_model_ = nullptr;
  panel::AlarmListModel* history_model_ = nullptr;
  QPushButton* acknowledge_ = nullptr;
  QPushButton* acknowledge_all_ = nullptr;
  QAction* acknowledge_action_ = nullptr;
  QAction* acknowledge_all_action_ = nullptr;
  QPushButton* export_ = nullptr;
  QTimer* alarm_timer_ = nullptr;  // a flood ends with time, not with a change
  AlarmWatch alarm_watch_{*this};
  std::vector<std::string> notices_;
  QMenu* panel_menu_ = nullptr;
  QAction* quit_ = nullptr;
  QMenu* view_menu_ = nullptr;
  QAction* compact_ = nullptr;
  QLabel* language_label_ = nullptr;
  LanguageChooser* chooser_ = nullptr;
  SimulationMenu* simulation_ = nullptr;
  int language_listener_ = 0;
  int retranslate_listener_ = 0;
  std::unique_ptr<ProcessStarter> editor_watch_;
  ProcessStarter* previous_processes_ = nullptr;
};

/// The panel's error sink: one line per report on standard error ("Run-time error
/// 1007 (PLC write failed) from Simulation in Varkelon.Timer_Timer..."), repeats of a
/// cause one line a minute (ReportCondenser). The operator sees the report's alarm in
/// the list and on the status line.
class PanelErrorSink : public ErrorSink {
 public:
  ~PanelErrorSink() override;
  void ErrMessage(double number, const std::string& description, const std::string& source,
                  const std::string& text, bool first) override;

 private:
  runtime::ReportCondenser condenser_;
};

/// A message that ends the panel's start, in a dialog over `parent` (or on its own);
/// returns when the operator has closed it.
void ShowStartFailure(const std::string& line, QWidget* parent = nullptr);

}  // namespace vk::panel
