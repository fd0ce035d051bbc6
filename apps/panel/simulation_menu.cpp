/*
 * Turns clicks in a menu into changes to the fault switches of a simulation world: a checkable
 * entry copies its state into server_down, two entries arm a single refused write, and a submenu
 * per station sets that station's status. Enabled states and tool tips are decided in ShowSides
 * alone; the constructor, SetSimulatedSides and Retranslate change flags or texts and then call
 * it.
 */
#include "simulation_menu.h"

#include <QActionGroup>

#include "platform/value.h"

namespace vk::panel {

namespace {

QString Text(const Languages& languages, const char* key) {
  return QString::fromStdString(languages.Text(key));
}

// The number comes from kInOrder, so the label reads 1 (in order) and follows the constant if that
// changes.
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
  // Set before the connect below, so taking over the world's present state does not write it back.
  down_->setChecked(world_.server_down);
  down_tip_ =
      "Every server call fails while this is checked. After bringing the server up "
      "again, press Reset on a station to reconnect at once.";
  connect(down_, &QAction::toggled, this, [this](bool checked) { world_.server_down = checked; });

  statuses_ = addMenu("Station &error status");
  statuses_->setObjectName("StationStatus");
  statuses_->setToolTipsVisible(true);
  for (const std::string& station : stations) AddStationStatusMenu(statuses_, station);

  addSeparator();
  plc_ = addAction("Fail the next &PLC write");
  plc_->setObjectName("FailNextPlcWrite");
  plc_tip_ = "The next value a station writes to the PLC is refused once.";
  connect(plc_, &QAction::triggered, this, [this] { world_.plc_writes.FailNext(1); });
  server_ = addAction("Fail the next &server write");
  server_->setObjectName("FailNextServerWrite");
  server_tip_ = "The next array a station delivers to the server is refused once.";
  connect(server_, &QAction::triggered, this, [this] { world_.server_writes.FailNext(1); });
  real_server_tip_ = "The communication server is not the simulation here: the stations are real.";
  real_plc_tip_ = "The PLC is not the simulation here.";
  // Comes last because it dereferences the actions created above; it also gives them their first
  // tool tips.
  ShowSides();
}

void SimulationMenu::SetSimulatedSides(bool server, bool plc) {
  server_simulated_ = server;
  plc_simulated_ = plc;
  ShowSides();
}

void SimulationMenu::ShowSides() {
  // A submenu is disabled through its menuAction, the entry that stands for it in the parent menu.
  for (QAction* a : {down_, statuses_->menuAction(), server_}) a->setEnabled(server_simulated_);
  down_->setToolTip(server_simulated_ ? down_tip_ : real_server_tip_);
  statuses_->menuAction()->setToolTip(server_simulated_ ? QString() : real_server_tip_);
  server_->setToolTip(server_simulated_ ? server_tip_ : real_server_tip_);
  plc_->setEnabled(plc_simulated_);
  plc_->setToolTip(plc_simulated_ ? plc_tip_ : real_plc_tip_);
}

// Replaces the stored tips along with the visible texts, then lets ShowSides choose among them
// again, so a disabled entry keeps its explanation in the new language. Station names and bare
// status numbers stay as they are.
void SimulationMenu::Retranslate(const Languages& languages) {
  setTitle(Text(languages, "@Varkelon.Sim.Menu"));
  down_->setText(Text(languages, "@Varkelon.Sim.ServerDown"));
  down_tip_ = Text(languages, "@Varkelon.Sim.ServerDownTip");
  statuses_->setTitle(Text(languages, "@Varkelon.Sim.StationStatus"));
  plc_->setText(Text(languages, "@Varkelon.Sim.FailPlcWrite"));
  plc_tip_ = Text(languages, "@Varkelon.Sim.FailPlcWriteTip");
  server_->setText(Text(languages, "@Varkelon.Sim.FailServerWrite"));
  server_tip_ = Text(languages, "@Varkelon.Sim.FailServerWriteTip");
  real_server_tip_ = Text(languages, "@Varkelon.Sim.ServerReal");
  real_plc_tip_ = Text(languages, "@Varkelon.Sim.PlcReal");
  for (QAction* a : in_order_) a->setText(InOrderLabel(Text(languages, "@Varkelon.Sim.InOrder")));
  ShowSides();
}

QMenu* SimulationMenu::AddStationStatusMenu(QMenu* parent, const std::string& station) {
  QMenu* menu = parent->addMenu(QString::fromStdString(station));
  menu->setObjectName(QString::fromStdString(station));
  auto* group = new QActionGroup(menu);
  group->setExclusive(true);
  for (int status = kLowestStatus; status <= kHighestStatus; ++status) {
    QAction* action =
        menu->addAction(status == kInOrder ? InOrderLabel("in order") : QString::number(status));
    // Kept for Retranslate, since this is the one status entry with words in its label.
    if (status == kInOrder) in_order_.push_back(action);
    action->setCheckable(true);
    action->setChecked(status == kInOrder);
    action->setData(status);
    group->addAction(action);
    // The triggered signal comes from a user's choice and not from setChecked, so building the
    // group leaves the world untouched. The station is captured by value because the lambda runs
    // long after this call has returned.
    connect(action, &QAction::triggered, this, [this, station, status] {
      world_.SetStationStatus(station, Value::Int16(static_cast<int16_t>(status)));
    });
  }
  return menu;
}

}  // namespace vk::panel
