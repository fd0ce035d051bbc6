/*
 * Turns the outcomes of calls, the events of broker connections and error reports into alarms in a
 * shared AlarmList. Link failures go through PlcFailed or BrokerFailed to LinkFailed, which raises
 * one alarm per link, and a flag per link remembers that it is active. A later call that returns,
 * or a connection event, clears the alarm and its flag together. Other error reports and the
 * program's own messages become alarms of a station, found again by kind, station and cause.
 */
#include "runtime/alarm_keeper.h"

#include <algorithm>
#include <cstdio>

#include "runtime/state_words.h"

#include "platform/modbus/errors.h"
#include "platform/mqtt/mqtt_errors.h"
#include "platform/opcua/errors.h"

namespace vk::runtime {

namespace {

// Without decimals, so that 1101.0 becomes "1101" in keys and texts.
std::string NumberText(double number) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", number);
  return text;
}

}  // namespace

// The number alone does not decide, since backends share numbers; the source must match too.
bool IsPlcLinkFailure(double number, const std::string& source) {
  if (source == opcua::kSource) {
    return number == opcua::opcuaerr::kNotReachable || number == opcua::opcuaerr::kTimeOut ||
           number == opcua::opcuaerr::kConnectionLost || number == opcua::opcuaerr::kNotAnswering;
  }
  return source == modbus::kSource &&
         (number == modbus::modbuserr::kNotReachable || number == modbus::modbuserr::kTimeOut ||
          number == modbus::modbuserr::kConnectionLost);
}

bool IsBrokerLinkFailure(double number, const std::string& source) {
  return source == mqtt::kSource && number == mqtt::mqtterr::kNotConnected;
}

void AlarmKeeper::SetPlcLink(const std::string& endpoint, std::function<int64_t()> requests,
                             const std::string& source) {
  // Sets only where the link leads: an alarm that is already active keeps its old endpoint until
  // it is raised again or cleared.
  plc_endpoint_ = endpoint;
  plc_source_ = source;
  plc_requests_ = std::move(requests);
}

void AlarmKeeper::SetBrokerLink(const std::string& endpoint) { broker_endpoint_ = endpoint; }

void AlarmKeeper::ForgetLinks() {
  if (plc_down_) alarms_.Clear(AlarmKind::Connection, "", kPlcCause);
  if (broker_down_) alarms_.Clear(AlarmKind::Connection, "", kBrokerCause);
  // The flags must fall with the alarms; a flag left set would make the next report of a failure
  // describe an alarm that is no longer active instead of raising one.
  plc_down_ = broker_down_ = false;
  plc_requests_ = nullptr;
  links_down_.clear();
  links_seen_ = 0;
}

// No station is set, which matches the empty station that the Clear, Describe and FindActive calls
// pass for these alarms.
void AlarmKeeper::LinkFailed(const Link& link, double number, const std::string& description) {
  Alarm a;
  a.kind = AlarmKind::Connection;
  a.cause = link.cause;
  a.cause_text = link.cause_key;
  a.cause_values = {{"endpoint", link.endpoint}};
  a.number = number;
  a.description = description;
  a.description_text = link.description_key;
  a.description_values = {{"endpoint", link.endpoint}};
  a.source = link.source;
  a.context = link.endpoint;
  a.severity = Severity::High;
  a.metric_cause = link.metric_cause;
  alarms_.Raise(a);
}

void AlarmKeeper::PlcFailed(double number, const std::string& description) {
  // Not reachable, no answer in time, the connection lost: each in words of its own.
  const bool opcua = plc_source_ == opcua::kSource;
  // OPC UA has two codes that mean no answer, Modbus has one; whatever is neither this nor a lost
  // connection gets the words for no connection.
  const bool timed_out =
      opcua ? number == opcua::opcuaerr::kTimeOut || number == opcua::opcuaerr::kNotAnswering
            : number == modbus::modbuserr::kTimeOut;
  const bool lost =
      number == (opcua ? opcua::opcuaerr::kConnectionLost : modbus::modbuserr::kConnectionLost);
  const char* words = timed_out ? "@Varkelon.Alarm.PlcNoAnswer"
                      : lost    ? "@Varkelon.Alarm.PlcConnectionLost"
                                : "@Varkelon.Alarm.PlcNoConnection";
  LinkFailed({kPlcCause, "@Varkelon.Alarm.PlcNotReachable", words, plc_endpoint_,
              plc_source_.c_str(), "plc_not_reachable"},
             number, description);
  plc_down_ = true;
  // Remembers the count at the latest failure. With 40 requests sent by then, a call that returns
  // while the count is still 40 proves nothing; at 41 it clears the alarm.
  if (plc_requests_) requests_at_failure_ = plc_requests_();
}

void AlarmKeeper::BrokerFailed(double number, const std::string& description) {
  LinkFailed({kBrokerCause, "@Varkelon.Alarm.BrokerNotConnected", "@Varkelon.Alarm.BrokerFailure",
              broker_endpoint_, mqtt::kSource, "broker_not_connected"},
             number, description);
  broker_down_ = true;
}

void AlarmKeeper::PlcCall(const RuntimeError* failure) {
  if (failure != nullptr) {
    // A failure of another kind changes nothing here: it neither raises the link's alarm nor
    // clears an active one.
    if (IsPlcLinkFailure(failure->number(), failure->source())) {
      PlcFailed(failure->number(), failure->description());
    }
    return;
  }
  if (!plc_down_) return;  // the common case: nothing to do
  // Without a counter this test is skipped, and the first call that returns clears the alarm.
  if (plc_requests_ && plc_requests_() <= requests_at_failure_) return;  // from the image
  alarms_.Clear(AlarmKind::Connection, "", kPlcCause);
  plc_down_ = false;
}

void AlarmKeeper::ServerCall(const RuntimeError* failure) {
  if (failure != nullptr) {
    if (IsBrokerLinkFailure(failure->number(), failure->source())) {
      BrokerFailed(failure->number(), failure->description());
    }
    return;
  }
  if (!broker_down_) return;
  // With connections 1 and 2 seen and 2 down, a returning call may have used 1, so the alarm
  // stays. With a single connection the call itself proves that it is back, even before its
  // Connected event.
  if (links_seen_ > 1 && !links_down_.empty()) return;  // their events tell
  links_down_.clear();
  alarms_.Clear(AlarmKind::Connection, "", kBrokerCause);
  broker_down_ = false;
}

void AlarmKeeper::BrokerEvent(const mqtt::LinkEvent& event) {
  using Kind = mqtt::LinkEvent::Kind;
  // Connection numbers only grow here, so a first event from connection 2 already counts as more
  // than one connection.
  links_seen_ = std::max(links_seen_, event.connection);
  switch (event.kind) {
    case Kind::Connected:
      links_down_.erase(event.connection);
      // The set can be empty while the alarm is active, when a failed call raised it without an
      // event; then a Connected event of any connection clears it.
      if (broker_down_ && links_down_.empty()) {
        alarms_.Clear(AlarmKind::Connection, "", kBrokerCause);
        broker_down_ = false;
      }
      break;
    case Kind::CannotConnect:
    case Kind::Lost:
      // A set, so repeated failures of one connection leave one entry, which a single Connected
      // removes; each of them still raises the alarm again.
      links_down_.insert(event.connection);
      BrokerFailed(mqtt::mqtterr::kNotConnected, std::string(mqtt::kSource) + ": " + event.Line());
      break;
    case Kind::NotAnswering:
    case Kind::AnswersAgain:
    case Kind::PutBack:
      break;  // connected all the while
  }
}

void AlarmKeeper::Reported(double number, const std::string& description, const std::string& source,
                           const std::string& context, const std::string& station) {
  // The failing call itself was counted where it was watched; the report says more.
  if (IsPlcLinkFailure(number, source)) {
    // Raising here as well would count the same failure twice. If the alarm is not active, or
    // calls are not watched, the report itself raises it.
    if (calls_watched_ && plc_down_) {
      alarms_.Describe(AlarmKind::Connection, "", kPlcCause, description);
    } else {
      PlcFailed(number, description);
    }
    return;
  }
  if (IsBrokerLinkFailure(number, source)) {
    if (calls_watched_ && broker_down_) {
      alarms_.Describe(AlarmKind::Connection, "", kBrokerCause, description);
    } else {
      BrokerFailed(number, description);
    }
    return;
  }
  const std::string cause = CauseOfDescription(description, source);
  Alarm a;
  a.kind = AlarmKind::RunTime;
  a.station = station;
  // Number, source and cause form the key, joined by line breaks: 9, "A" and "x" give "9", "A" and
  // "x" on three lines. The context is left out, so the same failure in two places of a station
  // shares one alarm.
  a.cause = NumberText(number) + "\n" + source + "\n" + cause;
  a.cause_text = cause;
  a.number = number;
  a.description = description;
  a.description_text = "@Varkelon.Alarm.RunTimeFailure";
  a.description_values = {{"number", NumberText(number)}, {"source", source}, {"context", context}};
  a.source = source;
  a.context = context;
  a.severity = Severity::Low;
  a.metric_cause = "error_" + NumberText(number);
  // No Clear is called here for this kind, so the alarm relies on this flag to end.
  a.clears_when_quiet = true;
  alarms_.Raise(a);
}

// Only builds the alarm; Message and Condition raise it, and differ in who chooses the cause and
// when it clears.
Alarm AlarmKeeper::Program(const std::string& station, const std::string& cause,
                           const std::string& description, const std::string& context,
                           const std::string& response) const {
  Alarm a;
  a.kind = AlarmKind::Program;
  a.station = station;
  a.cause = cause;
  a.cause_text = description;
  a.description = description;
  a.source = "@Varkelon.Events.Host";
  a.context = context;
  a.response = response;
  a.severity = Severity::Low;
  a.metric_cause = "program";
  return a;
}

uint64_t AlarmKeeper::Message(const std::string& station, const std::string& description,
                              const std::string& context, const std::string& response) {
  // The same key must go to Raise and Clear, or the alarm would stay active. Including the context
  // keeps equal messages from different places apart.
  const std::string cause = context + "\n" + description;
  uint64_t id = alarms_.Raise(Program(station, cause, description, context, response));
  alarms_.Clear(AlarmKind::Program, station, cause);
  return id;
}

uint64_t AlarmKeeper::Condition(const std::string& station, const std::string& cause,
                                const std::string& description, const std::string& context,
                                const std::string& response) {
  return alarms_.Raise(Program(station, cause, description, context, response));
}

// Needs the same station and cause that Condition was given; the description plays no part in the
// match.
void AlarmKeeper::EndCondition(const std::string& station, const std::string& cause) {
  alarms_.Clear(AlarmKind::Program, station, cause);
}

std::vector<std::string> ConnectionNotices(const AlarmList& alarms, const Languages& languages) {
  std::vector<std::string> notices;
  static const struct {
    const char* cause;
    const char* key;
  } kNotices[] = {
      {AlarmKeeper::kPlcCause, "@Varkelon.Alarm.PlcNotReachableSince"},
      {AlarmKeeper::kBrokerCause, "@Varkelon.Alarm.BrokerNotConnectedSince"},
  };
  // The order of the table is the order of the notices; a link without an active alarm adds none.
  for (const auto& n : kNotices) {
    if (const Alarm* a = alarms.FindActive(AlarmKind::Connection, "", n.cause)) {
      // A copy, so that the added time does not end up in the alarm's own values.
      std::vector<std::pair<std::string, std::string>> values = a->cause_values;
      values.emplace_back("time", TimeText(a->raised));
      notices.push_back(Words(languages, n.key, values));
    }
  }
  return notices;
}

}  // namespace vk::runtime
