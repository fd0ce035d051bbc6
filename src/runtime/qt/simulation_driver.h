#pragma once

#include <QTimer>
#include <set>
#include <string>

#include "platform/sim/sim_process.h"
#include "platform/sim/sim_world.h"
#include "stations/stations.h"

namespace vk::runtime {

/// Moves the simulation's process on the Qt event loop: the simulated stations'
/// records and the simulated PLC program, one Advance per timer tick. A side that
/// runs on a real backend takes its part out (SetSides). The world must outlive it.
class SimulationDriver {
 public:
  explicit SimulationDriver(sim::SimWorld& world);
  ~SimulationDriver();
  SimulationDriver(const SimulationDriver&) = delete;
  SimulationDriver& operator=(const SimulationDriver&) = delete;

  /// Creates the station's variables in the world and its part of the process; a
  /// station added before (the same designation and number) is left as it is.
  void AddStation(const stations::StationOption& station);
  /// `stations_run`: the simulated stations publish (the server is simulated);
  /// `plc_program_runs`: the simulated PLC program answers (the PLC is simulated).
  void SetSides(bool stations_run, bool plc_program_runs);
  /// Starts moving the process, one Advance every `interval_ms`.
  void Start(int interval_ms);

  sim::SimProcess& process() { return process_; }

 private:
  sim::SimProcess process_;
  QTimer timer_;
  std::set<std::string> added_;  // the stations' names on the server
};

}  // namespace vk::runtime
