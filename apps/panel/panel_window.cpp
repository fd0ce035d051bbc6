#include "panel_window.h"

#include <unistd.h>

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDockWidget>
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
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/stamp.h"
#include "platform/environment.h"
#include "platform/language/language_setting.h"
#include "platform/qt/widgets/stamp_parts.h"
#include "platform/sim/sim_process.h"
#include "program/qt/program_run.h"
#include "runtime/alarm_keeper.h"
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
// The share of the screen's height the window takes at most when it opens: some room
// is left for a desktop's own bars.
constexpr int kScreenShare = 9;  // tenths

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

}  // namespace

PanelWindow::PanelWindow(runtime::ExchangeRuntime& runtime,
                         const std::vector<stations::StationOption>& stations,
                         const std::string& settings_file, QWidget* parent)
    : QMainWindow(parent),
      runtime_(runtime),
      languages_(runtime.languages()),
      settings_file_(settings_file),
      set_(runtime) {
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

/// A station's view per station (its Stamp on its surface, the badge and the line under
/// it that names a connection that is down), stacked top to bottom in a scroll area.
/// Returns the stations' names on the server.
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
    s.label = stations::StationLabel(option);
    s.view = new views::StationView(set_, option, content);
    // The line under it came or went: the stations' part grew or shrank.
    s.view->on_resized = [this] { GrowToContent(); };
    column->addWidget(s.view, 0, Qt::AlignTop);
    names.push_back(set_[set_.size() - 1].name);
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
    scroll_->ensureWidgetVisible(stations_[static_cast<size_t>(row)].view);
  });
}

/// The alarm list, below the stations; it can be moved or floated, not closed.
void PanelWindow::BuildAlarmDock() {
  alarm_view_ = new views::AlarmView(runtime_);
  events_dock_ = new QDockWidget;
  events_dock_->setObjectName("EventDock");
  events_dock_->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
  events_dock_->setWidget(alarm_view_);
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

/// Each station's changes to the window, and its log level button's clicks.
void PanelWindow::ConnectStations() {
  set_.on_change = [this](runtime::StationSet::Station& s) { StationChanged(s.index); };
  for (size_t i = 0; i < stations_.size(); ++i) {
    if (auto* level = dynamic_cast<QPushButton*>(&surface(i).LevelButton())) {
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
  set_.on_change = nullptr;
  set_.Clear();
}

void PanelWindow::InitStations(const std::function<bool()>& stop) {
  set_.InitAll(stop);
  for (size_t i = 0; i < stations_.size(); ++i) UpdateRow(i);
  UpdateHeader();
}

void PanelWindow::StationChanged(size_t i) {
  UpdateRow(i);
  UpdateHeader();
}

void PanelWindow::UpdateRow(size_t i) {
  Station& s = stations_[i];
  const Stamp& stamp = *set_[i].stamp;
  if (!stamp.CurrentValues.InitDone) return;
  const int16_t code = stamp.CurrentValues.StatusCode;
  const std::string badge = runtime::StateBadge(code, languages_);
  const runtime::StateColours look = runtime::ColoursOf(runtime::ClassOf(code));
  StampWidget& widget = surface(i);

  const int r = static_cast<int>(i);
  QTableWidgetItem* state = table_->item(r, kColumnState);
  state->setText(QString::fromStdString(badge));
  state->setBackground(widgets::ColourFromBgr(look.back));
  state->setForeground(widgets::ColourFromBgr(look.fore));
  const std::string heading = widget.Heading().Text();
  table_->item(r, kColumnStation)->setText(QString::fromStdString(s.label));
  table_->item(r, kColumnStation)->setToolTip(QString::fromUtf8(heading.data(), heading.size()));
  for (auto [column, line] :
       {std::pair{kColumnComm, &widget.CommText()}, std::pair{kColumnError, &widget.ErrorText()}}) {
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
  for (size_t i = 0; i < stations_.size(); ++i) {
    const Stamp& stamp = *set_[i].stamp;
    if (!stamp.CurrentValues.InitDone) continue;
    started.push_back({stations_[i].label, stamp.CurrentValues.StatusCode});
  }
  const runtime::StateSummary summary = runtime::SummariseStates(
      started, notices_, runtime_.alarms().Flood(), stations_.empty(), languages_);
  header_->SetText(summary.text);
  if (pair_line_ != nullptr && runtime_.pair() != nullptr) {
    pair_line_->SetText(runtime::pair::PairLine(runtime_.pair()->status(), languages_));
  }
  const runtime::StateColours look = runtime::ColoursOf(summary.worst);
  QPalette colours = header_->palette();
  colours.setColor(QPalette::Window, widgets::ColourFromBgr(look.back));
  colours.setColor(QPalette::WindowText, widgets::ColourFromBgr(look.fore));
  header_->setPalette(colours);
  if (summary.shown == header_->isHidden()) {
    header_->setVisible(summary.shown);
    GrowToContent();  // the stations' part grew or shrank
  }
}

void PanelWindow::UpdateAlarms() {
  // The compact view's rows and the header say it too (the full view's stations show
  // it under each, by themselves).
  std::vector<std::string> notices = runtime::ConnectionNotices(runtime_.alarms(), languages_);
  if (notices != notices_) {
    notices_ = std::move(notices);
    for (size_t i = 0; i < stations_.size(); ++i) UpdateRow(i);
    GiveRoomToAlarms();
  }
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
  return stations_.at(i).view->notice().Text();
}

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
  const int16_t level = set_[i].stamp->InterfaceState.LogfileLevel;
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
  runtime_.AddHostEvent(s.label, text, "LogfileLevel", "@Varkelon.Response.Program.SettingsFile");
}

void PanelWindow::LanguageNotStored(const std::string& code) {
  const std::string text = runtime::Words(languages_, "@Varkelon.Message.LanguageNotStored",
                                          {{"language", code}, {"settings", settings_file_}});
  std::fprintf(stderr, "varkelon-panel: %s\n", text.c_str());
  runtime_.AddHostEvent("", text, "Language", "@Varkelon.Response.Program.SettingsFile");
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
  runtime_.AddHostEvent(station, text, "Editor", "@Varkelon.Response.Program.Editor");
  // Shown once the click has been handled: the box waits for the operator.
  QTimer::singleShot(0, this, [text] {
    if (MessageBox* box = Env().message_box) box->ShowOk(text);
  });
}

void PanelWindow::closeEvent(QCloseEvent* event) {
  if (on_close) {
    on_close();
  } else {
    set_.TerminateAll();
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

int PanelWindow::NoticesHeight() {
  if (compact() || stations_.empty()) return 0;
  const views::ConnectionNotice& notice = stations_.front().view->notice();
  if (!notice.isHidden()) return 0;  // counted with the stations already
  // The line's height with a text in it, as each station will show it.
  QLabel probe;
  probe.setStyleSheet(notice.styleSheet());
  probe.setFont(notice.font());
  probe.setText("X");
  return static_cast<int>(stations_.size()) * probe.sizeHint().height();
}

QSize PanelWindow::ContentSize() {
  QSize wanted(compact() ? (stations_.empty() ? 400 : surface(0).sizeHint().width())
                         : scroll_->widget()->sizeHint().width(),
               StationsHeight() + NoticesHeight());
  wanted.rheight() += menuBar()->sizeHint().height() + statusBar()->sizeHint().height() +
                      header_->sizeHint().height();
  // The alarm list with a few rows in view and every column (the response beside it),
  // and the separator the window puts between the stations and the list.
  if (!events_dock_->isFloating()) {
    wanted.rheight() += events_dock_->sizeHint().height() +
                        style()->pixelMetric(QStyle::PM_DockWidgetSeparatorExtent, nullptr, this) +
                        4;
    wanted.rwidth() = std::max(wanted.width(), events_dock_->sizeHint().width());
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
  // Every station in view, with room for the line under each that a connection fault
  // shows, and the alarm list with every column, unless the screen is too small: then
  // the compact view, and the list scrolls when even that does not fit.
  QSize wanted = ContentSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QSize room = screen->availableSize();
    int height_room = room.height() * kScreenShare / 10;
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

void PanelWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (frame_kept_in_screen_) return;
  frame_kept_in_screen_ = true;
  KeepFrameInScreen();
}

void PanelWindow::KeepFrameInScreen() {
  QScreen* s = screen();
  if (s == nullptr || isMaximized() || isFullScreen()) return;
  const QSize frame = frameGeometry().size() - QMainWindow::size();
  const QSize most = s->availableSize() - frame;
  if (width() > most.width() || height() > most.height()) {
    resize(QMainWindow::size().boundedTo(most));
  }
}

void PanelWindow::GrowToContent() {
  // A kiosk has no window manager to make the window larger: the stations' own room
  // grows up to the screen, the alarm list keeps its few rows.
  if (!isMaximized() && !isFullScreen() && !events_dock_->isFloating()) {
    const int needed = menuBar()->sizeHint().height() + statusBar()->sizeHint().height() +
                       (header_->isHidden() ? 0 : header_->sizeHint().height()) + StationsHeight() +
                       events_dock_->sizeHint().height() +
                       style()->pixelMetric(QStyle::PM_DockWidgetSeparatorExtent, nullptr, this) +
                       4;
    int limit = needed;
    if (QScreen* s = screen()) {
      limit = s->availableSize().height() - (frameGeometry().height() - height());
    }
    if (needed > height()) resize(width(), std::min(needed, std::max(limit, height())));
  }
  GiveRoomToAlarms();
}

void ShowStartFailure(const std::string& line, QWidget* parent) {
  QMessageBox box(parent);
  box.setObjectName("StartFailure");
  box.setIcon(QMessageBox::Critical);
  box.setWindowTitle("Varkelon");
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
  box.setStandardButtons(QMessageBox::Ok);
  // Ctrl-C and SIGTERM end the program while it waits, as they end a run.
  program::OnStopSignal(&box, [&box] { box.done(QMessageBox::Cancel); });
  box.exec();
}

}  // namespace vk::panel
