#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/sim_world.h"
#include "platform/station_names.h"

namespace vk::sim {

inline constexpr int kDataLength = 50;
inline constexpr int kHandLength = 10;

/// A small moving process on a SimWorld: per station, an inspection station that
/// publishes a new Data and Hand array every `station_period` seconds (a rising
/// 16-bit order counter in element 0) and takes in what arrives from the PLC; and
/// a PLC program that acknowledges every array the control writes (it sets the
/// `..zsauf` counter to the array's element 0) and sends arrays of its own every
/// `plc_period` seconds with a rising `..vsauf` counter.
///
/// Time is explicit: Advance(seconds) moves it, Step() makes one round at once, so
/// tests need no sleeps. The process works on the world's variables directly, past
/// every fault switch. It resolves each station's variables once and watches the
/// ones it answers to (the PLC's arrays and their counters, the arrays for the
/// station), so an Advance costs only what moved since the last one.
class SimProcess {
 public:
  struct Station {
    StationNames names;
    int16_t data_counter = 0, hand_counter = 0;          // last published by the station
    int16_t plc_data_counter = 0, plc_hand_counter = 0;  // last sent by the PLC
    int16_t seen_data = 0, seen_hand = 0;                // counters of the last arrays taken in
    int received_data = 0, received_hand = 0;            // arrays the station took in
    int acknowledged_data = 0, acknowledged_hand = 0;    // arrays the PLC acknowledged
    int data_length = kDataLength, hand_length = kHandLength;  // elements of its arrays
  };

  /// `world` must outlive the process.
  explicit SimProcess(SimWorld& world) : world_(world) {}
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  /// Adds a station and creates all its variables with their sizes (arrays of 16-bit
  /// zeros, counters and the status 0), so a first full transfer passes; its records
  /// have `data_length` and `hand_length` elements.
  void AddStation(const std::string& designation, int16_t number, int data_length = kDataLength,
                  int hand_length = kHandLength);

  /// Lets `seconds` pass: the PLC program acknowledges and the station takes in at
  /// once; publications follow their periods.
  void Advance(double seconds);
  /// One round at once: acknowledge, then the station and the PLC each publish a
  /// new pair of arrays, then the station takes in.
  void Step();

  const std::vector<Station>& stations() const { return stations_; }

  double station_period = 3.0;
  double plc_period = 4.0;
  /// The two sides of the process; a host on a real server (or PLC) turns its side off.
  bool stations_run = true;      // the stations publish and take in
  bool plc_program_runs = true;  // the PLC program acknowledges and sends

 private:
  /// A station's variables, resolved once, and whether they changed since the
  /// process last looked.
  struct Resolved {
    SimWorld::Variable *data_to_plc, *hand_to_plc, *data_from_plc, *hand_from_plc;
    SimWorld::Variable *data_zs, *data_zsauf, *data_vs, *data_vsauf;
    SimWorld::Variable *hand_zs, *hand_zsauf, *hand_vs, *hand_vsauf;
    bool acknowledge_due = false, take_in_due = false;
  };

  void Acknowledge(size_t station);
  void TakeIn(size_t station);
  void PublishFromStation(size_t station);
  void SendFromPlc(size_t station);
  /// Marks the station for the next Advance; `due` is one of its Resolved flags.
  void Due(std::vector<size_t>& list, bool& due, size_t station);
  /// The variables whose writes the process answers to.
  std::vector<SimWorld::Variable*> Watched(const Resolved& r) const;

  SimWorld& world_;
  std::vector<Station> stations_;
  std::vector<Resolved> resolved_;
  std::vector<size_t> acknowledge_due_, take_in_due_;
  std::vector<size_t> answering_;  // the list being answered, kept for its capacity
  bool own_write_ = false;         // the process's own writes need no answer
  double since_station_ = 0, since_plc_ = 0;
};

/// The next 16-bit order counter: rises by one, wraps, and skips 0 (the value a
/// counter has before anything was sent).
int16_t NextCounter(int16_t counter);

}  // namespace vk::sim
