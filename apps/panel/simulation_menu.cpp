#include "simulation_menu.h"

#include <QActionGroup>

#include "platform/value.h"

namespace vk::panel {

SimulationMenu::SimulationMenu(sim::SimWorld& world, const std::vector<std::string>& stations,
                               QWidget* parent)
    : QMenu("&Simulation", parent), world_(world) {
  setObjectName("SimulationMenu");
  setToolTipsVisible(true);

  QAction* down = addAction("Server &down");
  down->setObjectName("ServerDown");
  down->setCheckable(true);
  down->setChecked(world_.server_down);
  down->setToolTip(
      "Every server call fails while this is checked. After bringing the server up "
      "again, press Reset on a station to reconnect at once.");
  connect(down, &QAction::toggled, this, [this](bool checked) { world_.server_down = checked; });
  server_down_ = down;

  QMenu* statuses = addMenu("Station &error status");
  statuses->setObjectName("StationStatus");
  statuses->setToolTipsVisible(true);
  for (const std::string& station : stations) AddStationStatusMenu(statuses, station);
  statuses_ = statuses;

  addSeparator();
  QAction* plc = addAction("Fail the next &PLC write");
  plc->setObjectName("FailNextPlcWrite");
  plc->setToolTip("The next value a station writes to the PLC is refused once.");
  connect(plc, &QAction::triggered, this, [this] { world_.plc_writes.FailNext(1); });
  QAction* server = addAction("Fail the next &server write");
  server->setObjectName("FailNextServerWrite");
  server->setToolTip("The next array a station delivers to the server is refused once.");
  connect(server, &QAction::triggered, this, [this] { world_.server_writes.FailNext(1); });
  fail_server_write_ = server;
}

void SimulationMenu::SetServerSimulated(bool simulated) {
  const QString why = "The communication server is not the simulation here: the stations are real.";
  for (QAction* action : {server_down_, statuses_->menuAction(), fail_server_write_}) {
    if (!action->property("simulatedTip").isValid()) {
      action->setProperty("simulatedTip", action->toolTip());
    }
    action->setEnabled(simulated);
    action->setToolTip(simulated ? action->property("simulatedTip").toString() : why);
  }
}

QMenu* SimulationMenu::AddStationStatusMenu(QMenu* parent, const std::string& station) {
  QMenu* menu = parent->addMenu(QString::fromStdString(station));
  menu->setObjectName(QString::fromStdString(station));
  auto* group = new QActionGroup(menu);
  group->setExclusive(true);
  for (int status = kLowestStatus; status <= kHighestStatus; ++status) {
    QString label = QString::number(status);
    if (status == kInOrder) label += " (in order)";
    QAction* action = menu->addAction(label);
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
