#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/mqtt/link_event.h"
#include "platform/runtime_error.h"
#include "runtime/alarm_list.h"

namespace vk::runtime {

/// Makes alarms of what a host sees, apart from the stations' status (StationAlarm):
///
/// - the connections: a call to the PLC that fails because the PLC is not reachable
///   (Modbus 1101 to 1103, OPC UA 1201 to 1203 and 1206) raises "PLC not reachable:
///   ENDPOINT", one alarm for every
///   station, counted per failing call and cleared by the first call that the PLC
///   answers again; likewise the broker connections (MQTT 1101, and the connections'
///   own events: a failed attempt or a loss of any of them) raise "MQTT broker not
///   connected", cleared once every connection that was down is back. A report of such
///   a failure only renews the alarm's description, since the call was counted already.
/// - every other run-time error report: one alarm per station, number, source and
///   cause (CauseOfDescription), cleared after AlarmList::kQuietSeconds without a
///   repeat;
/// - the program's own messages: a one-off is raised and cleared at once (it waits in
///   the active list for its acknowledgement), a condition (a file that cannot be
///   written) stays until it ends.
///
/// UI thread only; the list must outlive it.
class AlarmKeeper {
 public:
  explicit AlarmKeeper(AlarmList& alarms) : alarms_(alarms) {}

  /// The PLC is reached at `endpoint` ("127.0.0.1:1502"). `requests`, when given,
  /// tells how many requests the link has sent: a call that returns counts as an
  /// answer only once a request went out after the last failure, since a read may be
  /// answered from a process image read before it.
  /// `source` is the backend's, as its errors carry it.
  void SetPlcLink(const std::string& endpoint, std::function<int64_t()> requests = nullptr,
                  const std::string& source = "Modbus");
  /// The server is an MQTT broker at `endpoint`.
  void SetBrokerLink(const std::string& endpoint);
  /// Neither link is used any more (the simulation again); their alarms clear.
  void ForgetLinks();
  /// Whether every call's outcome comes to PlcCall and ServerCall; until then a report
  /// of a link's failure counts as the failure.
  void SetCallsWatched(bool watched) { calls_watched_ = watched; }

  /// A call to the PLC or to the server returned (`failure` null) or raised.
  void PlcCall(const RuntimeError* failure);
  void ServerCall(const RuntimeError* failure);
  /// An event of a broker connection. With several connections a call that returns
  /// may have gone through another than the one that is down: then only the
  /// connections' events clear the alarm.
  void BrokerEvent(const mqtt::LinkEvent& event);

  /// A report of the error sink, from the station labelled `station` (empty: none).
  void Reported(double number, const std::string& description, const std::string& source,
                const std::string& context, const std::string& station);

  /// A message of the program's own that says something once. Returns the alarm's id.
  /// `response`: the key of the operator's response to it (empty: the program's in
  /// general).
  uint64_t Message(const std::string& station, const std::string& description,
                   const std::string& context, const std::string& response = "");
  /// A condition of the program's own, `cause` naming it within `station`, until
  /// EndCondition.
  uint64_t Condition(const std::string& station, const std::string& cause,
                     const std::string& description, const std::string& context,
                     const std::string& response = "");
  void EndCondition(const std::string& station, const std::string& cause);

  /// Whether the PLC's or the broker's connection alarm is active.
  bool plc_down() const { return plc_down_; }
  bool broker_down() const { return broker_down_; }

  /// The identity of the two connection alarms (kind Connection, no station).
  static constexpr const char* kPlcCause = "plc";
  static constexpr const char* kBrokerCause = "broker";

 private:
  struct Link {
    const char* cause;
    const char* cause_key;
    std::string description_key;  // the operator's words for this failure
    const std::string& endpoint;
    const char* source;
    const char* metric_cause;
  };
  void LinkFailed(const Link& link, double number, const std::string& description);
  void PlcFailed(double number, const std::string& description);
  void BrokerFailed(double number, const std::string& description);
  Alarm Program(const std::string& station, const std::string& cause,
                const std::string& description, const std::string& context,
                const std::string& response) const;

  AlarmList& alarms_;
  std::string plc_endpoint_, broker_endpoint_;
  std::string plc_source_ = "Modbus";
  bool calls_watched_ = false;
  std::function<int64_t()> plc_requests_;
  int64_t requests_at_failure_ = 0;
  bool plc_down_ = false, broker_down_ = false;
  std::set<int> links_down_;  // the broker connections down by their events
  int links_seen_ = 0;        // the highest connection number of an event
};

/// What each station's view says while a connection alarm is active, one text each,
/// the PLC's first: "PLC not reachable since 20:23:09".
std::vector<std::string> ConnectionNotices(const AlarmList& alarms, const Languages& languages);

/// Whether a run-time error means that the PLC, or the broker, is not reached.
bool IsPlcLinkFailure(double number, const std::string& source);
bool IsBrokerLinkFailure(double number, const std::string& source);

}  // namespace vk::runtime
