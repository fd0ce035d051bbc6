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
#include "runtime/qt/station_set.h"
#include "runtime/station_alarm.h"
#include "views/alarm_view.h"
#include "views/station_view.h"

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

class SimulationMenu;

/// The operator panel: one Stamp on its StampWidget per station, stacked top to
/// bottom at the window's width with a small gap, in a window titled "Varkelon"; the
/// stations are a runtime::StationSet, each a views::StationView (the state badge
/// beside its indicator, the line under it that names a connection that is down).
/// Above them a header names first every connection that is down ("PLC not reachable
/// since 20:23:09") and an alarm flood, then counts the stations per state and names
/// those not in order, so a station out of view still raises the alarm. The View menu
/// offers a compact view, one row per station (chosen at the start when the stations
/// would not fit the screen). Below, in a pane that takes the room the stations leave,
/// the alarm list of the runtime (views::AlarmView): the active alarms and the history,
/// the operator's response beside the selected alarm. The status line shows the newest
/// active alarm.
///
/// It opens at the size its stations (with room for the connection line under each)
/// and the alarm list with every column need, as far as the screen has room, and grows
/// up to the screen when the stations need more room later.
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
  Stamp& control(size_t i) { return *set_[i].stamp; }
  StampWidget& surface(size_t i) { return stations_.at(i).view->surface(); }
  runtime::StationSet& stations() { return set_; }
  LanguageChooser& languageChooser() { return *chooser_; }
  SimulationMenu* simulationMenu() { return simulation_; }

  /// The header's text as shown (whole, where the header cuts it).
  std::string HeaderText() const;
  /// Switches between the full view and the compact one (one row per station).
  void SetCompact(bool compact);
  bool compact() const;
  QTableWidget& stationTable() { return *table_; }
  /// The alarm list: the active alarms and the history, the response beside them.
  views::AlarmView& alarmView() { return *alarm_view_; }
  QTableView& alarmTable() { return alarm_view_->alarmTable(); }
  QTableView& historyTable() { return alarm_view_->historyTable(); }
  QTabWidget& alarmTabs() { return alarm_view_->tabs(); }
  /// What station `i` shows of the connections' alarms (empty: nothing).
  std::string NoticeText(size_t i) const;

  /// Acknowledges the alarms of the rows selected in the active list, or every alarm
  /// of the active list; returns how many.
  size_t AcknowledgeSelected() { return alarm_view_->AcknowledgeSelected(); }
  size_t AcknowledgeAll() { return alarm_view_->AcknowledgeAll(); }

  /// Writes the alarms' records (a line per raise, clear and acknowledgement) to
  /// `path` as CSV; on failure shows the reason in a message box and returns false.
  /// The Export button asks for the path first.
  bool ExportEvents(const std::string& path) { return alarm_view_->ExportEvents(path); }

  /// The whole panel as a picture, every station included even where the window is
  /// smaller than its content (the window is grown to the content first).
  QPixmap GrabAll();

  std::function<void()> on_close;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Station {
    std::string label;                   // "M1:1"
    views::StationView* view = nullptr;  // owned by the window's content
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
  /// The window grown up to the screen when its stations need more room than it has.
  void GrowToContent();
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
  /// The lines under the stations that a connection fault shows, while they are hidden.
  int NoticesHeight();
  void Retranslate();
  void LevelClicked(size_t i);
  void LanguageNotStored(const std::string& code);
  void EditorNotStarted(const std::vector<std::string>& argv, const std::string& why);
  void FitToContent();
  /// Smaller where the window's frame (known once it is shown) would pass the screen.
  void KeepFrameInScreen();
  QSize ContentSize();

  runtime::ExchangeRuntime& runtime_;
  Languages& languages_;
  std::string settings_file_;
  runtime::StationSet set_;  // before the views go, so the Stamps go before their surfaces
  std::vector<Station> stations_;
  widgets::TextLine* header_ = nullptr;
  widgets::TextLine* pair_line_ = nullptr;  // a host of a pair: its role, since when, why
  QStackedWidget* views_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QTableWidget* table_ = nullptr;
  QDockWidget* events_dock_ = nullptr;
  views::AlarmView* alarm_view_ = nullptr;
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
  bool frame_kept_in_screen_ = false;
  std::unique_ptr<ProcessStarter> editor_watch_;
  ProcessStarter* previous_processes_ = nullptr;
};

/// A message that ends the panel's start, in a dialog over `parent` (or on its own);
/// returns when the operator has closed it, or at SIGINT or SIGTERM (with the stop
/// signals installed), so that stopping the program never waits for a person.
void ShowStartFailure(const std::string& line, QWidget* parent = nullptr);

}  // namespace vk::panel
