#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/stamp.h"
#include "platform/qt/core/headless_surface.h"
#include "platform/surface.h"
#include "runtime/qt/exchange_runtime.h"
#include "runtime/station_alarm.h"
#include "stations/stations.h"

namespace vk::program {
class ProgramRun;
}

namespace vk::runtime {

/// A program's Stamps, one per station, from their creation to their end: Add puts the
/// station into the runtime (its variables in the simulation, its watch for the alarm
/// list) and creates its Stamp on the given surface; InitAll sets Init on each in the
/// order added; Changed keeps a station's alarm in step with its surface and tells the
/// program; TerminateAll (or the end of a ProgramRun it was handed to) sets Terminate
/// on each, so the PLC reads status 0 from every station. varkelon-host, varkelon-panel
/// and a program of one's own place their stations with it.
///
///   vk::runtime::StationSet set(runtime);
///   for (const auto& option : options) set.AddHeadless(option);
///   set.on_change = [](vk::runtime::StationSet::Station& s) { ... s.stamp->CurrentValues ... };
///   set.EndWith(run);
///   set.InitAll();
///
/// Create it after the runtime and before the Stamps' first Init, on the runtime's
/// thread; the runtime, and each surface given to Add, must outlive it. Its destructor
/// terminates what is not terminated yet, stops watching the Stamps and destroys them
/// (before the surfaces of its own).
class StationSet {
 public:
  struct Station {
    size_t index = 0;  // in the order added
    stations::StationOption option;
    std::string label;  // "M1:1"
    std::string name;   // the station's name on the server: "M1_StampInspection_1"
    StampSurface* surface = nullptr;
    std::unique_ptr<Stamp> stamp;
    StationAlarm* alarm = nullptr;  // the runtime's watch of it
    /// The set's own surface and its language selector, for a station of AddHeadless.
    std::unique_ptr<SharedLanguageSelector> language;
    std::unique_ptr<HeadlessSurface> headless;
    /// Told just before its Stamp goes (Clear, the set's end), for a view that follows it.
    std::function<void()> on_removed;

    /// Whether its Init is done and it is in order (status code 3).
    bool InOrder() const;
  };

  explicit StationSet(ExchangeRuntime& runtime);
  ~StationSet();
  StationSet(const StationSet&) = delete;
  StationSet& operator=(const StationSet&) = delete;

  /// A station on `surface`: call Changed(index) after every change of the surface.
  Station& Add(const stations::StationOption& option, StampSurface& surface);
  /// A station on a HeadlessSurface of its own, on the runtime's texts; its changes
  /// come to Changed by themselves, each with the part that changed.
  Station& AddHeadless(const stations::StationOption& option);

  /// Sets Init on every station in the order added, `on_init` after each; stops early
  /// once `stop()` turns true (a signal that came while an earlier station started).
  void InitAll(const std::function<bool()>& stop = nullptr);
  /// After a change of station `i`'s surface: `on_part` (for a headless one), its alarm,
  /// then `on_change`.
  void Changed(size_t i);
  void Changed(size_t i, HeadlessSurface::Part part);
  /// Sets Terminate on every Stamp not terminating yet, in order.
  void TerminateAll();
  /// Terminates what is not terminated yet, stops watching the Stamps and destroys them
  /// (before the surfaces of its own); the destructor does the same.
  void Clear();
  /// The Stamps end with `run`: its Stop terminates each (it must not outlive the set).
  void EndWith(program::ProgramRun& run);

  ExchangeRuntime& runtime() { return runtime_; }
  size_t size() const { return stations_.size(); }
  bool empty() const { return stations_.empty(); }
  Station& operator[](size_t i) { return *stations_.at(i); }
  const Station& operator[](size_t i) const { return *stations_.at(i); }
  /// Whether every station is in order.
  bool AllInOrder() const;

  /// Told after each Init, and after each change of a station's surface (its alarm is
  /// up to date then); `on_part` before that with the part of a headless surface.
  std::function<void(Station&)> on_init;
  std::function<void(Station&)> on_change;
  std::function<void(Station&, HeadlessSurface::Part)> on_part;

  // Range-for over the stations.
  auto begin() { return stations_.begin(); }
  auto end() { return stations_.end(); }

 private:
  Station& Place(const stations::StationOption& option, StampSurface& surface,
                 std::unique_ptr<Station> station);

  ExchangeRuntime& runtime_;
  std::vector<std::unique_ptr<Station>> stations_;
};

}  // namespace vk::runtime
