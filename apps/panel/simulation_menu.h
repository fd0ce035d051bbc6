#pragma once

#include <QMenu>
#include <string>
#include <vector>

#include "platform/sim/sim_world.h"

namespace vk::panel {

/// The "Simulation" menu: faults of the simulated server and PLC on command, so the
/// error lines, the indicator colours and the recovery can be seen and taught. It
/// takes the server down and up, sets a station's error status (0 to 4, 1 in
/// order), and fails the next PLC write or the next server write. It only flips the
/// world's fault switches; the controls find out as they would with a real server.
/// `world` must outlive the menu.
class SimulationMenu : public QMenu {
 public:
  /// `stations`: the stations' names on the server ("M1_StampInspection_1", ...).
  SimulationMenu(sim::SimWorld& world, const std::vector<std::string>& stations,
                 QWidget* parent = nullptr);

  /// With the server on a real backend (MQTT), the entries that act on the simulated
  /// server (down/up, station status, failing server writes) are disabled and say
  /// why; the PLC's entry stays while the PLC is simulated.
  void SetServerSimulated(bool simulated);

  /// The statuses offered per station, with the one the server reports by default.
  static constexpr int kLowestStatus = 0;
  static constexpr int kHighestStatus = 4;
  static constexpr int kInOrder = 1;

 private:
  QMenu* AddStationStatusMenu(QMenu* parent, const std::string& station);
  sim::SimWorld& world_;
  QAction* server_down_ = nullptr;
  QMenu* statuses_ = nullptr;
  QAction* fail_server_write_ = nullptr;
};

}  // namespace vk::panel
