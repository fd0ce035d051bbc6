/*
 * Owns a program's Stamps and takes them from creation through Init to Terminate and removal. Both
 * ways of adding a station end in Place, which registers it with the runtime and fixes its index.
 * Surface changes come in through Changed, which updates the alarm before telling the program.
 * Clear undoes it all, in an order that keeps callbacks away from a Stamp that is gone.
 */
#include "runtime/qt/station_set.h"

#include <utility>

#include "platform/station_names.h"
#include "program/qt/program_run.h"
#include "runtime/state_words.h"

namespace vk::runtime {

// A Stamp that is gone or has not finished Init counts as not in order, whatever its status code.
bool StationSet::Station::InOrder() const {
  return stamp && stamp->CurrentValues.InitDone &&
         ClassOf(stamp->CurrentValues.StatusCode) == StateClass::InOrder;
}

StationSet::StationSet(ExchangeRuntime& runtime) : runtime_(runtime) {}

StationSet::~StationSet() { Clear(); }

void StationSet::Clear() {
  // Terminate comes first, while surfaces, alarms and callbacks still work, so its changes are
  // still reported.
  TerminateAll();
  for (auto& s : stations_) {
    if (s->on_removed) s->on_removed();
    // Cut before the Stamp goes, so a late change of the surface cannot reach Changed.
    if (s->headless) s->headless->on_change = nullptr;
    runtime_.Unwatch(*s->stamp);
    s->alarm = nullptr;
    s->stamp.reset();  // before its surface
  }
  stations_.clear();
}

StationSet::Station& StationSet::Add(const stations::StationOption& option, StampSurface& surface) {
  return Place(option, surface, std::make_unique<Station>());
}

StationSet::Station& StationSet::AddHeadless(const stations::StationOption& option) {
  auto station = std::make_unique<Station>();
  station->language = std::make_unique<SharedLanguageSelector>(runtime_.languages());
  station->headless = std::make_unique<HeadlessSurface>(*station->language);
  // Place appends at the end, so the present size is the index to come: with two stations held,
  // the new one gets 2.
  const size_t index = stations_.size();
  station->headless->on_change = [this, index](HeadlessSurface::Part part) {
    Changed(index, part);
  };
  HeadlessSurface& surface = *station->headless;
  return Place(option, surface, std::move(station));
}

StationSet::Station& StationSet::Place(const stations::StationOption& option, StampSurface& surface,
                                       std::unique_ptr<Station> station) {
  runtime_.AddStation(option);
  Station& s = *station;
  s.index = stations_.size();
  s.option = option;
  s.label = stations::StationLabel(option);
  s.name = StationNames::For(option.designation, option.number).station;
  s.surface = &surface;
  s.stamp = std::make_unique<Stamp>(surface);
  // The watch refers to the Stamp, so it follows its creation.
  s.alarm = &runtime_.Watch(option, *s.stamp);
  stations_.push_back(std::move(station));
  // Stays valid as the vector grows, because each station is its own heap object.
  return s;
}

void StationSet::InitAll(const std::function<bool()>& stop) {
  for (auto& s : stations_) {
    // Asked before the first station too; those after the break get no Init.
    if (stop && stop()) break;
    // Init takes its arguments by reference, as the control's property does.
    int16_t number = s->option.number;
    int16_t machine = s->option.machine;
    std::string designation = s->option.designation;
    s->stamp->Init(number, machine, designation);
    if (on_init) on_init(*s);
  }
}

void StationSet::Changed(size_t i) {
  Station& s = *stations_.at(i);
  if (s.alarm) s.alarm->Update();
  if (on_change) on_change(s);
}

void StationSet::Changed(size_t i, HeadlessSurface::Part part) {
  if (on_part) on_part(*stations_.at(i), part);
  Changed(i);
}

void StationSet::TerminateAll() {
  for (auto& s : stations_) {
    if (s->stamp->InterfaceState.Terminating) continue;  // a run's Stop did it already
    bool terminate = true;
    s->stamp->Terminate(terminate);
  }
}

void StationSet::EndWith(program::ProgramRun& run) {
  for (auto& s : stations_) run.AddControl(*s->stamp);
}

bool StationSet::AllInOrder() const {
  for (const auto& s : stations_) {
    if (!s->InOrder()) return false;
  }
  // An empty set is not in order.
  return !stations_.empty();
}

}  // namespace vk::runtime
