#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/event_loop.h"
#include "platform/mqtt/mqtt_config.h"
#include "platform/mqtt/mqtt_link.h"
#include "platform/runtime_error.h"
#include "platform/server.h"

namespace vk::mqtt {

/// The communication server on an MQTT broker (docs/mqtt.md): the server factory
/// the host installs as Env().server. It owns the process's broker connections
/// (MqttLink), config.connections of them, or with 0 one per 100 stations, opened as
/// stations come. Each station's topics stay on one connection, shared by all its
/// objects; the objects may outlive the server, and their calls then fail with
/// kNotConnected.
///
/// - ReadWithTimeout answers from the cache at once: the last message on the topic,
///   decoded (payload.h); nothing received, or a payload that is not an array of
///   numbers, raises an error naming the topic (and for nothing on a FromPlc topic,
///   that the station must declare it). It waits only while the broker has not yet
///   confirmed the station's subscription, at most its time-out.
/// - ErrorStatus answers the station's status topic the same way; no status, or one
///   older than config.status_max_age, is 0 (not in order).
/// - ValueWithTimeout publishes retained with QoS 1 and returns once the broker
///   acknowledged, or raises after the time-out (in seconds).
/// - Every connection goes to one broker and shares its fate (BrokerHealth): a write
///   that one of them gave up on holds all of them as not answering.
/// - Connect and Start fail at once while the broker is not connected (the first
///   Connect of the process waits for the first attempt's outcome, see MqttConfig).
/// - Subscribe holds the station's filter for the data-access object; Notify goes
///   through the loop's queue. Unsubscribe never fails.
/// - The host's own state: {"online":true,...} retained on "PREFIX/host/HOST_ID/STATE"
///   (topics.h) on every connection, a will of {"online":false,...}, and the same
///   offline published before a clean stop (payload.h, HostStatePayload).
class MqttServer : public OrviServerFactory {
 public:
  /// Starts connecting at once; every connection runs on `loop`, which must outlive the
  /// server. `on_event` gets the connections' events, from the loop.
  MqttServer(MqttConfig config, EventLoop& loop, MqttLink::EventHandler on_event = nullptr);
  ~MqttServer() override;
  MqttServer(const MqttServer&) = delete;
  MqttServer& operator=(const MqttServer&) = delete;

  std::unique_ptr<OrviServerInstance> CreateInstance() override;
  std::unique_ptr<OrviServerRuntime> CreateRuntime() override;
  std::unique_ptr<OrviDataAccess> CreateDataAccess() override;

  /// Observer of every write the broker acknowledged (the host's --trace).
  void SetOnWrite(std::function<void(const std::string& name, const Value& value)> on_write);

  /// Observer of the read faults whose cause the control's own error line does not
  /// name (its fault response shows only what it was reading): a refused payload
  /// (kBadPayload), told once per message that arrived, and a topic the broker holds
  /// no message on (kNoValue), told once until something arrives there. It gets the
  /// error the read then raises and a context ("MQTT.ReadWithTimeout STATION\CHANNEL");
  /// it runs on the UI thread inside the failing call. The host hands it to the error
  /// report.
  using ReadFaultHandler =
      std::function<void(const RuntimeError& error, const std::string& context)>;
  void SetOnReadFault(ReadFaultHandler on_fault);

  /// What the host runs between the slices of every wait on a broker connection
  /// (at most Session::kWaitSlice apart): its beats that a PLC watches. It must not call
  /// into this backend.
  void SetDuringWaits(std::function<void()> during_waits);

  /// The first connection, which carries the host's state.
  MqttLink& link();
  /// The same, for others that publish in the host's name (PublishNoWait); null when
  /// there is none (never while the server lives).
  MqttLink* HostLink();
  /// The connections open so far.
  size_t connections() const;
  /// Connection `number` (from 1), null while it is not open.
  MqttLink* Link(int number);
  /// The connection of `station` (placing it as its first use would).
  MqttLink& LinkOf(const std::string& station);
  /// The topic of the host's state.
  const std::string& state_topic() const;
  /// Every connection forgets what it delivered (MqttLink::ForgetDelivered).
  void ForgetDelivered();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vk::mqtt
