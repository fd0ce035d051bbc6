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
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/event_list_model.h"
#include "common/station_files.h"
#include "common/station_state.h"
#include "control/stamp.h"
#include "platform/environment.h"
#include "platform/language/language_setting.h"
#include "platform/qt/widgets/stamp_parts.h"
#include "platform/sim/sim_process.h"
#include "simulation_menu.h"
#include "support/error_report.h"
#include "support/settings.h"

namespace vk::panel {

namespace {

// Between the stations and around them, in pixels: enough to tell them apart.
constexpr int kGap = 6;
// The panel behind the stations: a darker grey than their surfaces.
const QColor kPanelBack(128, 128, 128);
// Rows of the event list in view when the window opens.
constexpr int kEventRowsShown = 5;

// The colours of a state, as the indicator shows them (&H00BBGGRR), and a text colour
// that reads on each.
struct StateLook {
  int32_t back, fore;
};

StateLook LookOf(host::StateClass c) {
  switch (c) {
    case host::StateClass::InOrder:
      return {0x008000, 0xFFFFFF};
    case host::StateClass::Connecting:
      return {0x00FFFF, 0x000000};
    case host::StateClass::Fault:
      return {0x0000C0, 0xFFFFFF};
    case host::StateClass::Starting:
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

/// The event table asks for room for a few rows only: the stations come first.
class EventTableView : public QTableView {
 public:
  QSize sizeHint() const override {
    int rows = kEventRowsShown * verticalHeader()->defaultSectionSize();
    return QSize(600, horizontalHeader()->sizeHint().height() + rows + 2 * frameWidth() +
                          horizontalScrollBar()->sizeHint().height());
  }
};

}  // namespace

PanelWindow::PanelWindow(host::ExchangeRuntime& runtime,
                         const std::vector<host::StationOption>& stations,
                         const std::string& settings_file, QWidget* parent)
    : QMainWindow(parent),
      runtime_(runtime),
      languages_(runtime.languages()),
      settings_file_(settings_file) {
  setObjectName("Panel");
  setWindowTitle("Varkelon");

  // The header: the stations by state, on the colour of the worst.
  header_ = new widgets::TextLine(nullptr);
  header_->setObjectName("StateHeader");
  header_->setAutoFillBackground(true);
  header_->setMargin(3);
  QFont bold = header_->font();
  bold.setBold(true);
  header_->setFont(bold);
  header_->setMinimumWidth(1);  // a long list of names is cut, never widens the window
  header_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);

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
  for (const host::StationOption& option : stations) {
    Station s;
    s.option = option;
    s.label = host::StationLabel(option);
    s.widget = new StampWidget(languages_, content);
    s.widget->setMinimumSize(s.widget->sizeHint());
    s.widget->setFixedHeight(s.widget->sizeHint().height());
    s.widget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(s.widget, 0, Qt::AlignTop);
    s.stamp = std::make_unique<Stamp>(*s.widget);
    s.watch = &runtime_.Watch(option, *s.stamp);
    names.push_back(sim::StationVariables::For(option.designation, option.number).station);
    stations_.push_back(std::move(s));
  }
  column->addStretch(1);

  scroll_ = new QScrollArea;
  scroll_->setObjectName("StationScroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setWidget(content);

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

  views_ = new QStackedWidget;
  views_->addWidget(scroll_);
  views_->addWidget(table_);
  auto* central = new QWidget;
  auto* rows = new QVBoxLayout(central);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  rows->addWidget(header_);
  rows->addWidget(views_, 1);
  setCentralWidget(central);

  // The event list, below the stations; it can be moved or floated, not closed.
  event_model_ = new host::EventListModel(runtime_.events(), languages_, this);
  event_view_ = new EventTableView;
  event_view_->setObjectName("EventTable");
  event_view_->setModel(event_model_);
  event_view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  event_view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  event_view_->setWordWrap(false);
  event_view_->verticalHeader()->hide();
  event_view_->verticalHeader()->setDefaultSectionSize(event_view_->fontMetrics().height() + 6);
  event_view_->horizontalHeader()->setStretchLastSection(true);
  event_view_->setColumnWidth(host::EventListModel::kTime, 150);
  event_view_->setColumnWidth(host::EventListModel::kStation, 70);
  event_view_->setColumnWidth(host::EventListModel::kNumber, 60);
  event_view_->setColumnWidth(host::EventListModel::kDescription, 380);
  event_view_->setMinimumWidth(100);
  export_ = new QPushButton;
  export_->setObjectName("ExportEvents");
  connect(export_, &QPushButton::clicked, this, [this] {
    QString file = QFileDialog::getSaveFileName(
        this, Text(languages_, "@Varkelon.Events.ExportTitle"), "events.csv", "CSV (*.csv)");
    if (!file.isEmpty()) ExportEvents(file.toStdString());
  });
  auto* events = new QWidget;
  auto* event_rows = new QVBoxLayout(events);
  event_rows->setContentsMargins(2, 2, 2, 2);
  event_rows->addWidget(event_view_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(export_);
  event_rows->addLayout(buttons);
  events_dock_ = new QDockWidget;
  events_dock_->setObjectName("EventDock");
  events_dock_->setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
  events_dock_->setWidget(events);
  addDockWidget(Qt::BottomDockWidgetArea, events_dock_);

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

  // One chooser for every station, where the eye finds it: the menu bar's corner.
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

  for (size_t i = 0; i < stations_.size(); ++i) {
    stations_[i].widget->on_change = [this, i] { StationChanged(i); };
    if (auto* level = dynamic_cast<QPushButton*>(&stations_[i].widget->LevelButton())) {
      // After the control's own handler, which the button was given first.
      connect(level, &QPushButton::clicked, this, [this, i] { LevelClicked(i); });
    }
  }
  previous_processes_ = Env().processes;
  editor_watch_ = std::make_unique<EditorWatch>(
      *previous_processes_, [this](const std::vector<std::string>& argv, const std::string& why) {
        EditorNotStarted(argv, why);
      });
  Env().processes = editor_watch_.get();

  Retranslate();
  FitToContent();
}

PanelWindow::~PanelWindow() {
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
  const std::string badge = host::StateBadge(code, languages_);
  const StateLook look = LookOf(host::ClassOf(code));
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
    const std::string text = line->Text();
    QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    table_->item(r, column)->setText(shown);
    table_->item(r, column)->setToolTip(shown);
  }
}

void PanelWindow::UpdateHeader() {
  // Per state word, the count and the names; faults first, in order last.
  struct Group {
    host::StateClass kind;
    int16_t code;
    std::string word;
    std::vector<std::string> names;
  };
  std::vector<Group> groups;
  for (const Station& s : stations_) {
    if (!s.stamp || !s.stamp->CurrentValues.InitDone) continue;
    const int16_t code = s.stamp->CurrentValues.StatusCode;
    const std::string word = host::StateWord(code, languages_);
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.word == word; });
    if (it == groups.end()) it = groups.insert(groups.end(), {host::ClassOf(code), code, word, {}});
    it->names.push_back(s.label);
  }
  auto rank = [](host::StateClass c) {
    switch (c) {
      case host::StateClass::Fault:
        return 0;
      case host::StateClass::Connecting:
        return 1;
      case host::StateClass::Starting:
        return 2;
      case host::StateClass::InOrder:
        break;
    }
    return 3;
  };
  std::stable_sort(groups.begin(), groups.end(), [&](const Group& a, const Group& b) {
    return rank(a.kind) != rank(b.kind) ? rank(a.kind) < rank(b.kind) : a.code < b.code;
  });
  std::string text;
  for (const Group& g : groups) {
    if (!text.empty()) text += "  \xC2\xB7  ";  // a middle dot between the groups
    text += g.word + ": " + std::to_string(g.names.size());
    if (g.kind != host::StateClass::InOrder) {
      std::string names;
      for (const std::string& n : g.names) names += (names.empty() ? "" : ", ") + n;
      text += " (" + names + ")";
    }
  }
  header_->SetText(text);
  const StateLook look = LookOf(groups.empty() ? host::StateClass::Starting : groups.front().kind);
  QPalette colours = header_->palette();
  colours.setColor(QPalette::Window, widgets::ColourFromBgr(look.back));
  colours.setColor(QPalette::WindowText, widgets::ColourFromBgr(look.fore));
  header_->setPalette(colours);
  header_->setVisible(!groups.empty() || stations_.empty());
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
  export_->setText(Text(languages_, "@Varkelon.Events.Export"));
  table_->setHorizontalHeaderLabels({Text(languages_, "@Varkelon.Panel.Column.State"),
                                     Text(languages_, "@Varkelon.Panel.Column.Station"),
                                     Text(languages_, "@Varkelon.Panel.Column.Comm"),
                                     Text(languages_, "@Varkelon.Panel.Column.Error")});
  table_->setToolTip(Text(languages_, "@Varkelon.Panel.CompactTip"));
  if (simulation_) simulation_->Retranslate(languages_);
  for (size_t i = 0; i < stations_.size(); ++i) UpdateRow(i);
  UpdateHeader();
}

void PanelWindow::SetCompact(bool compact) {
  views_->setCurrentWidget(compact ? static_cast<QWidget*>(table_) : scroll_);
  if (compact_->isChecked() != compact) compact_->setChecked(compact);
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
  const std::string text = host::Words(languages_, "@Varkelon.Message.LevelNotStored",
                                       {{"level", std::to_string(level)}, {"settings", settings}});
  std::fprintf(stderr, "varkelon-panel: %s: %s\n", s.label.c_str(), text.c_str());
  runtime_.AddHostEvent(s.label, text, "LogfileLevel");
}

void PanelWindow::LanguageNotStored(const std::string& code) {
  const std::string text = host::Words(languages_, "@Varkelon.Message.LanguageNotStored",
                                       {{"language", code}, {"settings", settings_file_}});
  std::fprintf(stderr, "varkelon-panel: %s\n", text.c_str());
  runtime_.AddHostEvent("", text, "Language");
}

void PanelWindow::EditorNotStarted(const std::vector<std::string>& argv, const std::string& why) {
  std::string editor, log;
  for (size_t i = 0; i + 1 < argv.size(); ++i) editor += (i ? " " : "") + argv[i];
  if (!argv.empty()) log = argv.back();
  const std::string station = runtime_.StationOf(ReportingControl());
  const std::string text = host::Words(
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
  if (host::WriteCsv(runtime_.events(), path, error)) return true;
  const std::string text =
      host::Words(languages_, "@Varkelon.Events.ExportFailed", {{"reason", error}});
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

QSize PanelWindow::ContentSize() {
  QSize wanted;
  if (compact()) {
    int rows_height = 0;
    for (int r = 0; r < table_->rowCount(); ++r) rows_height += table_->rowHeight(r);
    wanted = QSize(
        stations_.empty() ? 400 : stations_.front().widget->sizeHint().width(),
        table_->horizontalHeader()->sizeHint().height() + rows_height + 2 * table_->frameWidth());
  } else {
    wanted = scroll_->widget()->sizeHint();
  }
  wanted.rheight() += menuBar()->sizeHint().height() + statusBar()->sizeHint().height() +
                      header_->sizeHint().height();
  // The event list with a few rows in view.
  // and the separator the window puts between the stations and the list.
  if (!events_dock_->isFloating()) {
    wanted.rheight() += events_dock_->sizeHint().height() +
                        style()->pixelMetric(QStyle::PM_DockWidgetSeparatorExtent, nullptr, this) +
                        4;
  }
  wanted.rwidth() = std::max(wanted.width(), menuBar()->sizeHint().width());
  return wanted;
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

void PanelWindow::ShowReport(const std::string& line) {
  statusBar()->showMessage(QString::fromStdString(line));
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
  resizeDocks({events_dock_}, {events_dock_->sizeHint().height()}, Qt::Vertical);
}

StatusLineErrorSink::StatusLineErrorSink(PanelWindow* window) : window_(window) {}

void StatusLineErrorSink::ErrMessage(double number, const std::string& description,
                                     const std::string& source, const std::string& text, bool) {
  // The context follows the report's last "###": where the error happened.
  const std::string where = host::ReportContext(text);
  char head[64];
  std::snprintf(head, sizeof head, "Run-time error %.0f", number);
  const std::string line =
      std::string(head) + " (" + description + ") from " + source + " in " + where;
  std::fprintf(stderr, "%s\n", line.c_str());
  if (window_) window_->ShowReport(line);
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
