#pragma once

#include <QMenu>
#include <string>
#include <vector>

#include "platform/language/languages.h"
#include "platform/sim/sim_world.h"

class QAction;

namespace vk::panel {

/// The "Simulation" menu: faults of the simulated server and PLC on command, so the
/// error lines, the indicator colours and the recovery can be seen and taught. It
/// takes the server down and up, sets a station's error status (0 to 4, 1 in
/// order), and fails the next PLC write or the next server write. It only flips the
/// world's fault switches; the controls find out as they would with a real server.
/// Its words are English until Retranslate gives those of the language files.
/// `world` must outlive the menu.
class SimulationMenu : public QMenu {
 public:
  /// `stations`: the stations' names on the server ("M1_StampInspection_1", ...).
  SimulationMenu(sim::SimWorld& world, const std::vector<std::string>& stations,
                 QWidget* parent = nullptr);

  /// Which sides run on the simulation. The entries of a side on a real backend are
  /// disabled and say why: with the server on MQTT its down/up, the stations' status
  /// and the failing server write; with the PLC on Modbus the failing PLC write.
  void SetSimulatedSides(bool server, bool plc);

  /// The words of the current language.
  void Retranslate(const Languages& languages);

  /// The statuses offered per station, with the one the server reports by default.
  static constexpr int kLowestStatus = 0;
  static constexpr int kHighestStatus = 4;
  static constexpr int kInOrder = 1;

 private:
  QMenu* AddStationStatusMenu(QMenu* parent, const std::string& station);
  sim::SimWorld& world_;
  QAction* down_ = nullptr;
  QMenu* statuses_ = nullptr;
  QAction* plc_ = nullptr;
  QAction* server_ = nullptr;
  std::vector<QAction*> in_order_;  // "1 (in order)" of each station
  bool server_simulated_ = true, plc_simulated_ = true;
  QString down_tip_, server_tip_, plc_tip_, real_server_tip_, real_plc_tip_;

  void ShowSides();
};

}  // namespace vk::panel
