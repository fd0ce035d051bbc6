#include "panel_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

#include "control/stamp.h"
#include "platform/language/language_setting.h"
#include "platform/sim/sim_process.h"
#include "simulation_menu.h"

namespace vk::panel {

namespace {

// Between the stations and around them, in pixels: enough to tell them apart.
constexpr int kGap = 6;
// The panel behind the stations: a darker grey than their surfaces.
const QColor kPanelBack(128, 128, 128);

}  // namespace

PanelWindow::PanelWindow(Languages& languages, const std::vector<host::StationOption>& stations,
                         const std::string& settings_file, sim::SimWorld* world, QWidget* parent)
    : QMainWindow(parent), languages_(languages) {
  setObjectName("Panel");
  setWindowTitle("Varkelon");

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
    s.widget = new StampWidget(languages_, content);
    s.widget->setFixedSize(s.widget->sizeHint());
    column->addWidget(s.widget, 0, Qt::AlignLeft | Qt::AlignTop);
    s.stamp = std::make_unique<Stamp>(*s.widget);
    names.push_back(sim::StationVariables::For(option.designation, option.number).station);
    stations_.push_back(std::move(s));
  }
  column->addStretch(1);

  auto* scroll = new QScrollArea;
  scroll->setObjectName("StationScroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setWidget(content);
  setCentralWidget(scroll);

  QMenu* panel = menuBar()->addMenu("&Panel");
  QAction* quit = panel->addAction("&Quit");
  quit->setShortcut(QKeySequence::Quit);
  connect(quit, &QAction::triggered, this, &QWidget::close);
  if (world != nullptr) {
    simulation_ = new SimulationMenu(*world, names, this);
    menuBar()->addMenu(simulation_);
  }

  // One chooser for every station, where the eye finds it: the menu bar's corner.
  auto* corner = new QWidget;
  auto* row = new QHBoxLayout(corner);
  row->setContentsMargins(0, 0, kGap, 0);
  row->setSpacing(2);
  row->addWidget(new QLabel("Language:"));
  chooser_ = new LanguageChooser(languages_);
  row->addWidget(chooser_);
  menuBar()->setCornerWidget(corner, Qt::TopRightCorner);
  if (!settings_file.empty()) language_listener_ = KeepLanguageSetting(languages_, settings_file);

  FitToContent();
}

PanelWindow::~PanelWindow() {
  if (language_listener_ != 0) languages_.RemoveListener(language_listener_);
  // The controls go first: their surfaces must outlive them.
  for (Station& s : stations_) s.stamp.reset();
}

void PanelWindow::InitStations(const std::function<bool()>& stop) {
  for (Station& s : stations_) {
    if (stop && stop()) break;
    int16_t number = s.option.number;
    int16_t machine = s.option.machine;
    std::string designation = s.option.designation;
    s.stamp->Init(number, machine, designation);
  }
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
  auto* scroll = static_cast<QScrollArea*>(centralWidget());
  QSize wanted = scroll->widget()->sizeHint();
  wanted.rheight() += menuBar()->sizeHint().height() + statusBar()->sizeHint().height();
  wanted.rwidth() = std::max(wanted.width(), menuBar()->sizeHint().width());
  return wanted;
}

QPixmap PanelWindow::GrabAll() {
  QSize full = ContentSize();
  if (full.height() > height() || full.width() > width()) {
    resize(full.expandedTo(QMainWindow::size()));
    QCoreApplication::processEvents();
  }
  return grab();
}

void PanelWindow::ShowReport(const std::string& line) {
  statusBar()->showMessage(QString::fromStdString(line));
}

void PanelWindow::FitToContent() {
  // Every station in view, unless the screen is too small: then the list scrolls.
  auto* scroll = static_cast<QScrollArea*>(centralWidget());
  QSize wanted = ContentSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QSize room = screen->availableSize();
    int height_room = room.height() * 9 / 10;  // some room left for the desktop's own bars
    if (wanted.height() > height_room) {
      wanted.rwidth() += scroll->verticalScrollBar()->sizeHint().width();
      wanted.rheight() = height_room;
    }
    wanted.rwidth() = std::min(wanted.width(), room.width());
  }
  resize(wanted);
}

StatusLineErrorSink::StatusLineErrorSink(PanelWindow* window) : window_(window) {}

void StatusLineErrorSink::ErrMessage(double number, const std::string& description,
                                     const std::string& source, const std::string& text, bool) {
  // The context follows the report's last "###": where the error happened.
  size_t cut = text.rfind("###");
  const std::string where = cut == std::string::npos ? text : text.substr(cut + 3);
  char head[64];
  std::snprintf(head, sizeof head, "Run-time error %.0f", number);
  const std::string line =
      std::string(head) + " (" + description + ") from " + source + " in " + where;
  std::fprintf(stderr, "%s\n", line.c_str());
  if (window_) window_->ShowReport(line);
}

}  // namespace vk::panel
