#pragma once

#include <cstddef>
#include <string>

namespace vk::mqtt {

/// What a broker connection tells of itself, for whoever acts on it (the host's
/// alarms): by kind, never by its words. Line() gives the words, once, for people.
struct LinkEvent {
  enum class Kind {
    Connected,      // the broker accepted the connection
    CannotConnect,  // an attempt failed (told once per cause while it repeats); retrying
    Lost,           // a connection that was up ended; reconnecting
    NotAnswering,   // a write was not acknowledged in time; writes fail at once
    AnswersAgain,   // the broker was heard from again after NotAnswering
    PutBack,        // records delivered before were published again after a reconnection
  };
  Kind kind = Kind::Connected;
  /// The connection's number, from 1; the first carries the host's state.
  int connection = 1;
  /// "HOST:PORT".
  std::string broker;
  /// Why it cannot connect, was lost or does not answer; empty for the other kinds.
  std::string cause;
  /// PutBack: how many records.
  size_t records = 0;

  /// The event as standard error shows it after "MQTT: ", the second and later
  /// connections' with "connection N: " in front:
  /// "connection 3: connection to 127.0.0.1:1883 lost: the connection was lost; reconnecting".
  std::string Line() const {
    std::string line = connection > 1 ? "connection " + std::to_string(connection) + ": " : "";
    switch (kind) {
      case Kind::Connected:
        return line + "connected to " + broker;
      case Kind::CannotConnect:
        return line + "cannot connect to " + broker + ": " + cause + "; retrying";
      case Kind::Lost:
        return line + "connection to " + broker + " lost: " + cause + "; reconnecting";
      case Kind::NotAnswering:
        return line + "the broker at " + broker + " is not answering: " + cause;
      case Kind::AnswersAgain:
        return line + "the broker at " + broker + " answers again";
      case Kind::PutBack:
        return line + "put back " + std::to_string(records) +
               (records == 1 ? " record" : " records") +
               " delivered before that the broker had lost or held in an older copy";
    }
    return line;
  }
};

}  // namespace vk::mqtt
