#include "simulation_menu.h"

#include <QActionGroup>

#include "platform/value.h"

namespace vk::panel {

namespace {

QString Text(const Languages& languages, const char* key) {
  return QString::fromStdString(languages.Text(key));
}

QString InOrderLabel(const QString& words) {
  return QString::number(SimulationMenu::kInOrder) + " (" + words + ")";
}

}  // namespace

SimulationMenu::SimulationMenu(sim::SimWorld& world, const std::vector<std::string>& stations,
                               QWidget* parent)
    : QMenu("&Simulation", parent), world_(world) {
  setObjectName("SimulationMenu");
  setToolTipsVisible(true);

  down_ = addAction("Server &down");
  down_->setObjectName("ServerDown");
  down_->setCheckable(true);
  down_->setChecked(world_.server_down);
  down_->setToolTip(
      "Every server call fails while this is checked. After bringing the server up "
      "again, press Reset on a station to reconnect at once.");
  connect(down_, &QAction::toggled, this, [this](bool checked) { world_.server_down = checked; });

  statuses_ = addMenu("Station &error status");
  statuses_->setObjectName("StationStatus");
  statuses_->setToolTipsVisible(true);
  for (const std::string& station : stations) AddStationStatusMenu(statuses_, station);

  addSeparator();
  plc_ = addAction("Fail the next &PLC write");
  plc_->setObjectName("FailNextPlcWrite");
  plc_->setToolTip("The next value a station writes to the PLC is refused once.");
  connect(plc_, &QAction::triggered, this, [this] { world_.plc_writes.FailNext(1); });
  server_ = addAction("Fail the next &server write");
  server_->setObjectName("FailNextServerWrite");
  server_->setToolTip("The next array a station delivers to the server is refused once.");
  connect(server_, &QAction::triggered, this, [this] { world_.server_writes.FailNext(1); });
}

void SimulationMenu::Retranslate(const Languages& languages) {
  setTitle(Text(languages, "@Varkelon.Sim.Menu"));
  down_->setText(Text(languages, "@Varkelon.Sim.ServerDown"));
  down_->setToolTip(Text(languages, "@Varkelon.Sim.ServerDownTip"));
  statuses_->setTitle(Text(languages, "@Varkelon.Sim.StationStatus"));
  plc_->setText(Text(languages, "@Varkelon.Sim.FailPlcWrite"));
  plc_->setToolTip(Text(languages, "@Varkelon.Sim.FailPlcWriteTip"));
  server_->setText(Text(languages, "@Varkelon.Sim.FailServerWrite"));
  server_->setToolTip(Text(languages, "@Varkelon.Sim.FailServerWriteTip"));
  for (QAction* a : in_order_) a->setText(InOrderLabel(Text(languages, "@Varkelon.Sim.InOrder")));
}

QMenu* SimulationMenu::AddStationStatusMenu(QMenu* parent, const std::string& station) {
  QMenu* menu = parent->addMenu(QString::fromStdString(station));
  menu->setObjectName(QString::fromStdString(station));
  auto* group = new QActionGroup(menu);
  group->setExclusive(true);
  for (int status = kLowestStatus; status <= kHighestStatus; ++status) {
    QAction* action =
        menu->addAction(status == kInOrder ? InOrderLabel("in order") : QString::number(status));
    if (status == kInOrder) in_order_.push_back(action);
    action->setCheckable(true);
    action->setChecked(status == kInOrder);
    action->setData(status);
    group->addAction(action);
    connect(action, &QAction::triggered, this, [this, station, status] {
      world_.SetStationStatus(station, Value::Int16(static_cast<int16_t>(status)));
    });
  }
  return menu;
}

}  // namespace vk::panel
