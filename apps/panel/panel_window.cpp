#include "panel_window.h"

#include <unistd.h>

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDockWidget>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alarm_list_model.h"
#include "control/stamp.h"
#include "platform/environment.h"
#include "platform/language/language_setting.h"
#include "platform/qt/widgets/stamp_parts.h"
#include "platform/sim/sim_process.h"
#include "runtime/alarm_keeper.h"
#include "runtime/event_journal.h"
#include "runtime/pair/pair_words.h"
#include "runtime/state_summary.h"
#include "runtime/state_words.h"
#include "runtime/station_locks.h"
#include "simulation_menu.h"
#include "support/error_report.h"
#include "support/settings.h"

namespace vk::panel {

namespace {

// Between the stations and around them, in pixels: enough to tell them apart.
constexpr int kGap = 6;
// The panel behind the stations: a darker grey than their surfaces.
const QColor kPanelBack(128, 128, 128);
// Rows of the alarm list in view when the window opens.
constexpr int kEventRowsShown = 5;
// The line under a station while a connection is down: dark red on a pale yellow, in
// bold with a mark, so it reads without its colour.
const char kNoticeStyle[] =
    "QLabel { background-color: #fff4c0; color: #900000; font-weight: bold;"
    " border: 1px solid #c08000; padding: 1px 4px; }";

// The colours of a state, as the indicator shows them (&H00BBGGRR), and a text colour
// that reads on each.
struct StateLook {
  int32_t back, fore;
};

StateLook LookOf(runtime::StateClass c) {
  switch (c) {
    case runtime::StateClass::InOrder:
      return {0x008000, 0xFFFFFF};
    case runtime::StateClass::Connecting:
      return {0x00FFFF, 0x000000};
    case runtime::StateClass::Fault:
      return {0x0000C0, 0xFFFFFF};
    case runtime::StateClass::Starting:
      break;
  }
  return {0x000000, 0xFFFFFF};
}

QString Text(const Languages& languages, const char* key) {
  return QString::fromStdString(languages.Text(key));
}

/// Why `argv` could not be started: no such program in the PATH, or the system's
/// reason for a path that was given.
std::string WhyNotStarted(const std::vector<std::string>& argv) {
  if (argv.empty() || argv.front().empty()) return "no program is given";
  const std::string& program = argv.front();
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) != 0) return std::strerror(errno);
    return "it could not be run";
  }
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "";
  size_t start = 0;
  for (;;) {
    size_t colon = folders.find(':', start);
    std::string folder = folders.substr(start, colon - start);
    if (folder.empty()) folder = ".";
    if (::access((folder + "/" + program).c_str(), X_OK) == 0) return "it could not be run";
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "no program of that name is found in the PATH";
}

/// The installed process starter, telling the panel of every program that cannot be
/// started (the editor of "Log file": the control itself says nothing of it).
class EditorWatch : public ProcessStarter {
 public:
  using Failed = std::function<void(const std::vector<std::string>&, const std::string&)>;
  EditorWatch(ProcessStarter& inner, Failed failed) : inner_(inner), failed_(std::move(failed)) {}
  int64_t Start(const std::vector<std::string>& argv) override {
    int64_t handle = inner_.Start(argv);
    if (handle == 0 && failed_) failed_(argv, WhyNotStarted(argv));
    return handle;
  }
  WaitResult WaitFor(int64_t handle, int milliseconds) override {
    return inner_.WaitFor(handle, milliseconds);
  }
  void Close(int64_t handle) override { inner_.Close(handle); }

 private:
  ProcessStarter& inner_;
  Failed failed_;
};

enum TableColumn { kColumnState, kColumnStation, kColumnComm, kColumnError, kTableColumns };

/// The alarm table asks for room for a few rows only: the stations come first.
class EventTableView : public QTableView {
 public:
  QSize sizeHint() const override {
    int rows = kEventRowsShown * verticalHeader()->defaultSectionSize();
    return QSize(600, horizontalHeader()->sizeHint().height() + rows + 2 * frameWidth() +
                          horizontalScrollBar()->sizeHint().height());
  }
};

/// Shows the row of an active alarm that nobody acknowledged in bold.
class AlarmDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

 protected:
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    if (index.data(panel::AlarmListModel::kUnacknowledgedRole).toBool()) option->font.setBold(true);
  }
};

}  // namespace

PanelWindow::PanelWindow(runtime::ExchangeRuntime& runtime,
                         const std::vector<stations::StationOption>& stations,
                         const std::string& settings_file, QWidget* parent)
    : QMainWindow(parent),
      runtime_(runtime),
      languages_(runtime.languages()),
      settings_file_(settings_file) {
  setObjectName("Panel");
  setWindowTitle("Varkelon");
  BuildHeader();
  const std::vector<std::string> names = BuildStationColumn(stations);
  BuildCompactTable();
  views_ = new QStackedWidget;
  views_->addWidget(scroll_);
  views_->addWidget(table_);
  auto* central = new QWidget;
  auto* rows = new QVBoxLayout(central);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  rows->addWidget(header_);
  if (runtime.pair() != nullptr) {
    pair_line_ = new widgets::TextLine(nullptr);
    pair_line_->setObjectName("PairLine");
    pair_line_->setMargin(3);
    pair_line_->setMinimumWidth(1);
    pair_line_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    rows->addWidget(pair_line_);
  }
  rows->addWidget(views_, 1);
  setCentralWidget(central);
  BuildAlarmDock();
  BuildMenus(names);
  BuildLanguageCorner();
  ConnectStations();
  WatchEditor();
  Retranslate();
  FitToContent();
}

/// The header: the stations by state, on the colour of the worst.
void PanelWindow::BuildHeader() {
  header_ = new widgets::TextLine(nullptr);
  header_->setObjectName("StateHeader");
  header_->setAutoFillBackground(true);
  header_->setMargin(3);
  QFont bold = header_->font();
  bold.setBold(true);
  header_->setFont(bold);
  header_->setMinimumWidth(1);  // a long list of names is cut, never widens the window
  header_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

/// A Stamp on its surface per station, stacked top to bottom in a scroll area, each
/// with the line under it that names a connection that is down; each watched for the
/// alarm list. Returns the stations' names on the server.
std::vector<std::string> PanelWindow::BuildStationColumn(
    const std::vector<stations::StationOption>& stations) {
  auto* content = new QWidget;
  content->setObjectName("Stations");
  QPalette back = content->palette();
  back.setColor(QPalette::Window, kPanelBack);
  content->setPalette(back);
  content->setAutoFillBackground(true);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(kGap, kGap, kGap, kGap);
  column->setSpacing(kGap);
  std::vector<std::string> names;
  for (const stations::StationOption& option : stations) {
    Station s;
    s.option = option;
    s.label = stations::StationLabel(option);
    // The surface, and under it the line that names a connection that is down.
    auto* frame = new QWidget(content);
    auto* frame_rows = new QVBoxLayout(frame);
    frame_rows->setContentsMargins(0, 0, 0, 0);
    frame_rows->setSpacing(0);
    s.widget = new StampWidget(languages_, frame);
    s.widget->setMinimumSize(s.widget->sizeHint());
    s.widget->setFixedHeight(s.widget->sizeHint().height());
    s.widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    frame_rows->addWidget(s.widget);
    s.notice = new QLabel(frame);
    s.notice->setObjectName("ConnectionNotice");
    s.notice->setTextFormat(Qt::PlainText);
    s.notice->setStyleSheet(kNoticeStyle);
    s.notice->setVisible(false);
    frame_rows->addWidget(s.notice);
    column->addWidget(frame, 0, Qt::AlignTop);
    s.stamp = std::make_unique<Stamp>(*s.widget);
    s.watch = &runtime_.Watch(option, *s.stamp);
    names.push_back(StationNames::For(option.designation, option.number).station);
    stations_.push_back(std::move(s));
  }
  column->addStretch(1);
  scroll_ = new QScrollArea;
  scroll_->setObjectName("StationScroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setWidget(content);
  return names;
}

/// The compact view: one row per station; a double click shows the station in full.
void PanelWindow::BuildCompactTable() {
  table_ = new QTableWidget(static_cast<int>(stations_.size()), kTableColumns);
  table_->setObjectName("StationTable");
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 6);
  table_->setWordWrap(false);
  table_->horizontalHeader()->setSectionResizeMode(kColumnState, QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setSectionResizeMode(kColumnStation, QHeaderView::ResizeToContents);
  table_->horizontalHeader()->setSectionResizeMode(kColumnComm, QHeaderView::Interactive);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setColumnWidth(kColumnComm, 260);
  for (int r = 0; r < table_->rowCount(); ++r) {
    for (int c = 0; c < kTableColumns; ++c) table_->setItem(r, c, new QTableWidgetItem);
  }
  connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
    if (row < 0 || static_cast<size_t>(row) >= stations_.size()) return;
    SetCompact(false);
    scroll_->ensureWidgetVisible(stations_[static_cast<size_t>(row)].widget);
  });
}

/// The alarm list, below the stations; it can be moved or floated, not closed.
void PanelWindow::BuildAlarmDock() {
  auto table = [this](panel::AlarmListModel* model, const char* name) {
    auto* view = new EventTableView;
    view->setObjectName(name);
    view->setModel(model);
    view->setItemDelegate(new AlarmDelegate(view));
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setSelectionBehavior(QAbstractItemView::SelectRows);
    view->setWordWrap(false);
    view->verticalHeader()->hide();
    view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 6);
    view->horizontalHeader()->setStretchLastSection(true);
    using Column = panel::AlarmListModel::Column;
    for (auto [at, width] : {std::pair{Column::kTime, 150},
                             {Column::kState, 220},
                             {Column::kStation, 70},
                             {Column::kNumber, 60},
                             {Column::kCause, 260},
                             {Column::kCount, 60},
                             {Column::kLast, 150},
                             {Column::kEnd, 150},
                             {Column::kAcknowledged, 230},
                             {Column::kDescription, 380}}) {
      view->setColumnWidth(at, width);
    }
    view->setMinimumWidth(100);
    return view;
  };
  alarm_model_ = new panel::AlarmListModel(runtime_.alarms(), languages_,
                                           panel::AlarmListModel::Mode::Active, this);
  history_model_ = new panel::AlarmListModel(runtime_.alarms(), languages_,
                                             panel::AlarmListModel::Mode::History, this);
  alarm_view_ = table(alarm_model_, "AlarmTable");
  history_view_ = table(history_model_, "HistoryTable");
  alarm_tabs_ = new QTabWidget;
  alarm_tabs_->setObjectName("AlarmTabs");
  alarm_tabs_->addTab(alarm_view_, "");
  alarm_tabs_->addTab(history_view_, "");

  acknowledge_action_ = new QAction(this);
  acknowledge_action_->setObjectName("Acknowledge");
  acknowledge_action_->setShortcuts({QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
  acknowledge_action_->setShortcutContext(Qt::WidgetShortcut);
  alarm_view_->addAction(acknowledge_action_);
  connect(acknowledge_action_, &QAction::triggered, this, [this] { AcknowledgeSelected(); });
  acknowledge_all_action_ = new QAction(this);
  acknowledge_all_action_->setObjectName("AcknowledgeAll");
  acknowledge_all_action_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_A));
  acknowledge_all_action_->setShortcutContext(Qt::WindowShortcut);
  addAction(acknowledge_all_action_);
  connect(acknowledge_all_action_, &QAction::triggered, this, [this] { AcknowledgeAll(); });
  acknowledge_ = new QPushButton;
  acknowledge_->setObjectName("AcknowledgeButton");
  connect(acknowledge_, &QPushButton::clicked, this, [this] { AcknowledgeSelected(); });
  acknowledge_all_ = new QPushButton;
  acknowledge_all_->setObjectName("AcknowledgeAllButton");
  connect(acknowledge_all_, &QPushButton::clicked, this, [this] { AcknowledgeAll(); });

  export_ = new QPushButton;
  export_->setObjectName("ExportEvents");
  connect(export_, &QPushButton::clicked, this, [this] {
    QString file = QFileDialog::getSaveFileName(
        this, Text(languages_, "@Varkelon.Events.ExportTitle"), "alarms.csv", "CSV (*.csv)");
    if (!file.isEmpty()) ExportEvents(file.toStdString());
  });
  auto* events = new QWidget;
  auto* event_rows = new QVBoxLayout(events);
  event_rows->setContentsMargins(2, 2, 2, 2);
  event_rows->addWidget(alarm_tabs_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(acknowledge_);
  buttons->addWidget(acknowledge_all_);
  buttons->addStretch(1);
  buttons->addWidget(export_);
  event_rows->addLayout(buttons);
  events_dock_ = new QDockWidget;
  events_dock_->setObjectName("EventDock");
  events_dock_->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
  events_dock_->setWidget(events);
  addDockWidget(Qt::BottomDockWidgetArea, events_dock_);
  runtime_.alarms().AddListener(&alarm_watch_);
  alarm_timer_ = new QTimer(this);
  alarm_timer_->setInterval(1000);
  connect(alarm_timer_, &QTimer::timeout, this, [this] { UpdateAlarms(); });
  alarm_timer_->start();
}

/// The Panel and View menus, and the Simulation menu for the stations `names`.
void PanelWindow::BuildMenus(const std::vector<std::string>& names) {
  panel_menu_ = menuBar()->addMenu("");
  quit_ = panel_menu_->addAction("");
  quit_->setShortcut(QKeySequence::Quit);
  connect(quit_, &QAction::triggered, this, &QWidget::close);
  view_menu_ = menuBar()->addMenu("");
  compact_ = view_menu_->addAction("");
  compact_->setObjectName("CompactView");
  compact_->setCheckable(true);
  connect(compact_, &QAction::toggled, this, [this](bool on) { SetCompact(on); });
  // The menu stays where the operator knows it also with both sides on real backends:
  // the entries of a real side are disabled and say why.
  simulation_ = new SimulationMenu(runtime_.world(), names, this);
  simulation_->SetSimulatedSides(runtime_.server_backend() == "sim",
                                 runtime_.plc_backend() == "sim");
  menuBar()->addMenu(simulation_);
}

/// One chooser for every station, where the eye finds it: the menu bar's corner; each
/// change of language kept in the settings file and shown at once.
void PanelWindow::BuildLanguageCorner() {
  auto* corner = new QWidget;
  auto* row = new QHBoxLayout(corner);
  row->setContentsMargins(0, 0, kGap, 0);
  row->setSpacing(2);
  language_label_ = new QLabel;
  row->addWidget(language_label_);
  chooser_ = new LanguageChooser(languages_);
  row->addWidget(chooser_);
  menuBar()->setCornerWidget(corner, Qt::TopRightCorner);
  if (!settings_file_.empty()) {
    language_listener_ = KeepLanguageSetting(
        languages_, settings_file_, [this](const std::string& code) { LanguageNotStored(code); });
  }
  retranslate_listener_ = languages_.AddListener([this](int32_t) { Retranslate(); });
}

/// Each surface's changes to the window, and its log level button's clicks.
void PanelWindow::ConnectStations() {
  for (size_t i = 0; i < stations_.size(); ++i) {
    stations_[i].widget->on_change = [this, i] { StationChanged(i); };
    if (auto* level = dynamic_cast<QPushButton*>(&stations_[i].widget->LevelButton())) {
      // After the control's own handler, which the button was given first.
      connect(level, &QPushButton::clicked, this, [this, i] { LevelClicked(i); });
    }
  }
}

/// Puts the editor watch in front of the installed process starter, so the panel
/// tells of an editor of "Log file" that cannot be started; taken back when it goes.
void PanelWindow::WatchEditor() {
  previous_processes_ = Env().processes;
  editor_watch_ = std::make_unique<EditorWatch>(
      *previous_processes_, [this](const std::vector<std::string>& argv, const std::string& why) {
        EditorNotStarted(argv, why);
      });
  Env().processes = editor_watch_.get();
}

PanelWindow::~PanelWindow() {
  runtime_.alarms().RemoveListener(&alarm_watch_);
  if (language_listener_ != 0) languages_.RemoveListener(language_listener_);
  languages_.RemoveListener(retranslate_listener_);
  if (Env().processes == editor_watch_.get()) Env().processes = previous_processes_;
  // The controls go first: their surfaces must outlive them.
  for (Station& s : stations_) {
    s.widget->on_change = nullptr;
    runtime_.Unwatch(*s.stamp);
    s.stamp.reset();
  }
}

void PanelWindow::InitStations(const std::function<bool()>& stop) {
  for (Station& s : stations_) {
    if (stop && stop()) break;
    int16_t number = s.option.number;
    int16_t machine = s.option.machine;
    std::string designation = s.option.designation;
    s.stamp->Init(number, machine, designation);
  }
  for (size_t i = 0; i < stations_.size(); ++i) UpdateRow(i);
  UpdateHeader();
}

void PanelWindow::StationChanged(size_t i) {
  if (stations_[i].watch) stations_[i].watch->Update();
  UpdateRow(i);
  UpdateHeader();
}

void PanelWindow::UpdateRow(size_t i) {
  Station& s = stations_[i];
  if (!s.stamp || !s.stamp->CurrentValues.InitDone) return;
  const int16_t code = s.stamp->CurrentValues.StatusCode;
  const std::string badge = runtime::StateBadge(code, languages_);
  const StateLook look = LookOf(runtime::ClassOf(code));
  s.widget->SetStateBadge(badge, look.back, look.fore);

  const int r = static_cast<int>(i);
  QTableWidgetItem* state = table_->item(r, kColumnState);
  state->setText(QString::fromStdString(badge));
  state->setBackground(widgets::ColourFromBgr(look.back));
  state->setForeground(widgets::ColourFromBgr(look.fore));
  const std::string heading = s.widget->Heading().Text();
  table_->item(r, kColumnStation)->setText(QString::fromStdString(s.label));
  table_->item(r, kColumnStation)->setToolTip(QString::fromUtf8(heading.data(), heading.size()));
  for (auto [column, line] : {std::pair{kColumnComm, &s.widget->CommText()},
                              std::pair{kColumnError, &s.widget->ErrorText()}}) {
    std::string text = line->Text();
    // A connection that is down comes first, as under a surface in the full view.
    if (column == kColumnComm) {
      for (const std::string& n : notices_) text = n + "  \xC2\xB7  " + text;
    }
    QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    table_->item(r, column)->setText(shown);
    table_->item(r, column)->setToolTip(shown);
  }
}

void PanelWindow::UpdateHeader() {
  std::vector<runtime::StationState> started;
  for (const Station& s : stations_) {
    if (!s.stamp || !s.stamp->CurrentValues.InitDone) continue;
    started.push_back({s.label, s.stamp->CurrentValues.StatusCode});
  }
  const runtime::StateSummary summary = runtime::SummariseStates(
      started, notices_, runtime_.alarms().Flood(), stations_.empty(), languages_);
  header_->SetText(summary.text);
  if (pair_line_ != nullptr && runtime_.pair() != nullptr) {
    pair_line_->SetText(runtime::pair::PairLine(runtime_.pair()->status(), languages_));
  }
  const StateLook look = LookOf(summary.worst);
  QPalette colours = header_->palette();
  colours.setColor(QPalette::Window, widgets::ColourFromBgr(look.back));
  colours.setColor(QPalette::WindowText, widgets::ColourFromBgr(look.fore));
  header_->setPalette(colours);
  if (summary.shown == header_->isHidden()) {
    header_->setVisible(summary.shown);
    GiveRoomToAlarms();  // the stations' part grew or shrank
  }
}

void PanelWindow::UpdateAlarms() {
  std::vector<std::string> notices = runtime::ConnectionNotices(runtime_.alarms(), languages_);
  if (notices != notices_) {
    notices_ = std::move(notices);
    std::string line;
    for (const std::string& n : notices_)
      line += (line.empty() ? "\xE2\x9A\xA0 " : "  \xC2\xB7  ") + n;
    for (size_t i = 0; i < stations_.size(); ++i) {
      stations_[i].notice->setText(QString::fromStdString(line));
      stations_[i].notice->setVisible(!line.empty());
      UpdateRow(i);
    }
    GiveRoomToAlarms();
  }
  alarm_model_->SetGrouped(runtime_.alarms().Flood().has_value());
  UpdateHeader();
  UpdateStatusLine();
}

void PanelWindow::UpdateStatusLine() {
  const runtime::Alarm* newest = runtime_.alarms().NewestActive();
  if (newest == nullptr) {
    statusBar()->clearMessage();
    return;
  }
  std::string text = newest->station.empty() ? "" : newest->station + ": ";
  text += runtime::CauseText(*newest, languages_);
  if (newest->count > 1) text += " (" + std::to_string(newest->count) + "\xC3\x97)";
  statusBar()->showMessage(QString::fromStdString(runtime::Words(
      languages_, "@Varkelon.Alarm.Newest", {{"time", TimeText(newest->raised)}, {"text", text}})));
}

void PanelWindow::AlarmWatch::AlarmChanged(const runtime::Alarm&,
                                           runtime::AlarmList::Change change) {
  // A repeat changes only the count the status line shows.
  if (change == runtime::AlarmList::Change::Repeated ||
      change == runtime::AlarmList::Change::Described) {
    window.UpdateStatusLine();
  } else {
    window.UpdateAlarms();
  }
}

std::string PanelWindow::NoticeText(size_t i) const {
  const QLabel* notice = stations_.at(i).notice;
  return notice->isHidden() ? "" : notice->text().toStdString();
}

size_t PanelWindow::AcknowledgeSelected() {
  std::vector<uint64_t> ids;
  for (const QModelIndex& row : alarm_view_->selectionModel()->selectedRows()) {
    for (uint64_t id : alarm_model_->IdsOf(row.row())) ids.push_back(id);
  }
  size_t done = 0;
  for (uint64_t id : ids) done += runtime_.Acknowledge(id) ? 1 : 0;
  return done;
}

size_t PanelWindow::AcknowledgeAll() { return runtime_.AcknowledgeAll(); }

std::string PanelWindow::HeaderText() const { return header_->Text(); }

void PanelWindow::Retranslate() {
  panel_menu_->setTitle(Text(languages_, "@Varkelon.Panel.Menu"));
  quit_->setText(Text(languages_, "@Varkelon.Panel.Quit"));
  view_menu_->setTitle(Text(languages_, "@Varkelon.Panel.View"));
  compact_->setText(Text(languages_, "@Varkelon.Panel.Compact"));
  language_label_->setText(Text(languages_, "@Varkelon.Panel.Language"));
  // The corner keeps the size it had; the words of another language need their own.
  if (QWidget* corner = menuBar()->cornerWidget(Qt::TopRightCorner)) {
    corner->adjustSize();
    menuBar()->setCornerWidget(corner, Qt::TopRightCorner);
  }
  header_->setToolTip(Text(languages_, "@Varkelon.Panel.HeaderTip"));
  events_dock_->setWindowTitle(Text(languages_, "@Varkelon.Events.Title"));
  alarm_tabs_->setTabText(0, Text(languages_, "@Varkelon.Alarm.Active"));
  alarm_tabs_->setTabText(1, Text(languages_, "@Varkelon.Alarm.History"));
  acknowledge_->setText(Text(languages_, "@Varkelon.Alarm.Acknowledge"));
  acknowledge_->setToolTip(Text(languages_, "@Varkelon.Alarm.AcknowledgeTip"));
  acknowledge_all_->setText(Text(languages_, "@Varkelon.Alarm.AcknowledgeAll"));
  acknowledge_all_->setToolTip(Text(languages_, "@Varkelon.Alarm.AcknowledgeAllTip"));
  acknowledge_action_->setText(acknowledge_->text());
  acknowledge_all_action_->setText(acknowledge_all_->text());
  export_->setText(Text(languages_, "@Varkelon.Events.Export"));
  table_->setHorizontalHeaderLabels({Text(languages_, "@Varkelon.Panel.Column.State"),
                                     Text(languages_, "@Varkelon.Panel.Column.Station"),
                                     Text(languages_, "@Varkelon.Panel.Column.Comm"),
                                     Text(languages_, "@Varkelon.Panel.Column.Error")});
  table_->setToolTip(Text(languages_, "@Varkelon.Panel.CompactTip"));
  if (simulation_) simulation_->Retranslate(languages_);
  notices_.clear();  // in the new language
  UpdateAlarms();
  for (size_t i = 0; i < stations_.size(); ++i) UpdateRow(i);
}

void PanelWindow::SetCompact(bool compact) {
  views_->setCurrentWidget(compact ? static_cast<QWidget*>(table_) : scroll_);
  if (compact_->isChecked() != compact) compact_->setChecked(compact);
  GiveRoomToAlarms();
}

bool PanelWindow::compact() const { return views_->currentWidget() == table_; }

void PanelWindow::LevelClicked(size_t i) {
  const Station& s = stations_[i];
  const int16_t level = s.stamp->InterfaceState.LogfileLevel;
  int16_t stored = -1;
  const std::string settings = SettingsPath();
  try {
    stored = LoadIniInteger("General", "LogfileLevel", settings, false);
  } catch (...) {
  }
  if (stored == level) return;
  const std::string text =
      runtime::Words(languages_, "@Varkelon.Message.LevelNotStored",
                     {{"level", std::to_string(level)}, {"settings", settings}});
  std::fprintf(stderr, "varkelon-panel: %s: %s\n", s.label.c_str(), text.c_str());
  runtime_.AddHostEvent(s.label, text, "LogfileLevel");
}

void PanelWindow::LanguageNotStored(const std::string& code) {
  const std::string text = runtime::Words(languages_, "@Varkelon.Message.LanguageNotStored",
                                          {{"language", code}, {"settings", settings_file_}});
  std::fprintf(stderr, "varkelon-panel: %s\n", text.c_str());
  runtime_.AddHostEvent("", text, "Language");
}

void PanelWindow::EditorNotStarted(const std::vector<std::string>& argv, const std::string& why) {
  std::string editor, log;
  for (size_t i = 0; i + 1 < argv.size(); ++i) editor += (i ? " " : "") + argv[i];
  if (!argv.empty()) log = argv.back();
  const std::string station = runtime_.StationOf(ReportingControl());
  const std::string text = runtime::Words(
      languages_, "@Varkelon.Message.EditorNotStarted",
      {{"editor", editor}, {"detail", why}, {"settings", SettingsPath()}, {"log", log}});
  std::fprintf(stderr, "varkelon-panel: %s\n", text.c_str());
  runtime_.AddHostEvent(station, text, "Editor");
  // Shown once the click has been handled: the box waits for the operator.
  QTimer::singleShot(0, this, [text] {
    if (MessageBox* box = Env().message_box) box->ShowOk(text);
  });
}

bool PanelWindow::ExportEvents(const std::string& path) {
  std::string error;
  if (runtime::WriteCsv(runtime_.alarms(), languages_, path, error)) return true;
  const std::string text =
      runtime::Words(languages_, "@Varkelon.Events.ExportFailed", {{"reason", error}});
  if (MessageBox* box = Env().message_box) box->ShowOk(text);
  return false;
}

void PanelWindow::closeEvent(QCloseEvent* event) {
  if (on_close) {
    on_close();
  } else {
    for (Station& s : stations_) {
      bool value = true;
      s.stamp->Terminate(value);
    }
  }
  event->accept();
}

int PanelWindow::StationsHeight() {
  if (compact()) {
    int rows_height = 0;
    for (int r = 0; r < table_->rowCount(); ++r) rows_height += table_->rowHeight(r);
    return table_->horizontalHeader()->sizeHint().height() + rows_height + 2 * table_->frameWidth();
  }
  return scroll_->widget()->sizeHint().height();
}

QSize PanelWindow::ContentSize() {
  QSize wanted(compact() ? (stations_.empty() ? 400 : stations_.front().widget->sizeHint().width())
                         : scroll_->widget()->sizeHint().width(),
               StationsHeight());
  wanted.rheight() += menuBar()->sizeHint().height() + statusBar()->sizeHint().height() +
                      header_->sizeHint().height();
  // The alarm list with a few rows in view, and the separator the window puts between
  // the stations and the list.
  if (!events_dock_->isFloating()) {
    wanted.rheight() += events_dock_->sizeHint().height() +
                        style()->pixelMetric(QStyle::PM_DockWidgetSeparatorExtent, nullptr, this) +
                        4;
  }
  wanted.rwidth() = std::max(wanted.width(), menuBar()->sizeHint().width());
  return wanted;
}

void PanelWindow::GiveRoomToAlarms() {
  // The stations keep the height they need; the alarm list gets the rest, so it grows
  // with the window (and shrinks to its few rows before the stations scroll).
  if (events_dock_ == nullptr || events_dock_->isFloating()) return;
  // The sizes the parts ask for: while the window is being shown they have none yet.
  const int taken = menuBar()->sizeHint().height() + statusBar()->sizeHint().height() +
                    (header_->isHidden() ? 0 : header_->sizeHint().height()) + StationsHeight() +
                    style()->pixelMetric(QStyle::PM_DockWidgetSeparatorExtent, nullptr, this) + 4;
  const int room = std::max(height() - taken, events_dock_->sizeHint().height());
  resizeDocks({events_dock_}, {room}, Qt::Vertical);
}

void PanelWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  GiveRoomToAlarms();
}

QPixmap PanelWindow::GrabAll() {
  QSize full = ContentSize();
  if (full.height() > height() || full.width() > width()) {
    resize(full.expandedTo(QMainWindow::size()));
    resizeDocks({events_dock_}, {events_dock_->sizeHint().height()}, Qt::Vertical);
    QCoreApplication::processEvents();
  }
  return grab();
}

void PanelWindow::FitToContent() {
  // Every station in view, unless the screen is too small: then the compact view,
  // and the list scrolls when even that does not fit.
  QSize wanted = ContentSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QSize room = screen->availableSize();
    int height_room = room.height() * 9 / 10;  // some room left for the desktop's own bars
    if (wanted.height() > height_room && !compact()) {
      SetCompact(true);
      wanted = ContentSize();
    }
    if (wanted.height() > height_room) {
      wanted.rwidth() += scroll_->verticalScrollBar()->sizeHint().width();
      wanted.rheight() = height_room;
    }
    wanted.rwidth() = std::min(wanted.width(), room.width());
  }
  resize(wanted);
  GiveRoomToAlarms();
}

void PanelErrorSink::ErrMessage(double number, const std::string& description,
                                const std::string& source, const std::string& text, bool) {
  // The context follows the report's last "###": where the error happened.
  const std::string where = runtime::ReportContext(text);
  char head[64];
  std::snprintf(head, sizeof head, "Run-time error %.0f", number);
  const std::string line =
      condenser_.Line(number, description, source,
                      std::string(head) + " (" + description + ") from " + source + " in " + where);
  if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
}

PanelErrorSink::~PanelErrorSink() {
  for (const std::string& line : condenser_.Pending()) std::fprintf(stderr, "%s\n", line.c_str());
}

void ShowStartFailure(const std::string& line, QWidget* parent) {
  QMessageBox box(parent);
  box.setObjectName("StartFailure");
  box.setIcon(QMessageBox::Critical);
  box.setWindowTitle("Varkelon");
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
}

}  // namespace vk::panel
