#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vk::mqtt {

class Session;

/// Whether one broker answers, shared by every connection of a process to it: they
/// share its fate. A write that one of them gave up on holds all of them as not
/// answering, so that a frozen or cut broker costs one time-out, not one per
/// connection; the first of them to hear from the broker afterwards (an
/// acknowledgement, a message, a new session) ends it for all.
///
/// What the broker sent before it stopped may still wait in the other connections'
/// sockets when one gives up; that is no sign of life, so the give-up reads it first
/// (Session::Drain) without counting it as heard.
///
/// Also what the host runs between the slices of every wait on a connection's socket
/// (`during_waits`): its beats that a PLC watches, which must keep their rhythm while a
/// call waits for the broker. The loop's thread only.
class BrokerHealth {
 public:
  bool answering() const { return answering_; }
  /// Why not: the cause of the give-up.
  const std::string& why() const { return why_; }

  /// A connection gave up on a write for `why`: the others are read (without counting
  /// as heard), then every one is held as not answering. True when this starts a time
  /// of not answering (it was answering before).
  bool GiveUp(const Session* by, const std::string& why);
  /// The broker was heard from: true when that ends a time of not answering. What is
  /// read during a give-up does not count.
  bool Heard();

  /// The connections to the broker, for the give-up to read.
  void Join(Session* session) { sessions_.push_back(session); }
  void Leave(Session* session);

  /// Run between the slices of every wait (Session::WaitStep). It must not call into
  /// the MQTT backend.
  std::function<void()> during_waits;
  /// Runs during_waits, unless it runs already.
  void BetweenSlices();

 private:
  bool answering_ = true;
  bool draining_ = false;
  bool in_hook_ = false;
  std::string why_;
  std::vector<Session*> sessions_;
};

}  // namespace vk::mqtt
