/*
 * Drives the simulated process from a Qt timer, each tick advancing it by the timer's set interval
 * in seconds (100 ms gives 0.1), not by the time really elapsed.
 */
#include "runtime/qt/simulation_driver.h"

#include "platform/station_names.h"

namespace vk::runtime {

SimulationDriver::SimulationDriver(sim::SimWorld& world) : process_(world) {
  QObject::connect(&timer_, &QTimer::timeout,
                   [this] { process_.Advance(timer_.interval() / 1000.0); });
}

SimulationDriver::~SimulationDriver() { timer_.stop(); }

void SimulationDriver::AddStation(const stations::StationOption& station) {
  // The set is keyed by the name on the server; insert reports false for one already there.
  if (!added_.insert(StationNames::For(station.designation, station.number).station).second) return;
  process_.AddStation(station.designation, station.number);
}

void SimulationDriver::SetSides(bool stations_run, bool plc_program_runs) {
  process_.stations_run = stations_run;
  process_.plc_program_runs = plc_program_runs;
}

void SimulationDriver::Start(int interval_ms) {
  timer_.setInterval(interval_ms);
  timer_.start();
}

}  // namespace vk::runtime
