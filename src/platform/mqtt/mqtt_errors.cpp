#include "platform/mqtt/mqtt_errors.h"

#include <mosquitto.h>

#include "platform/mqtt/mqtt_client.h"

namespace vk::mqtt {

namespace {

RuntimeError Error(int32_t number, std::string description) {
  return RuntimeError(number, std::move(description), kSource);
}

std::string Text(std::string_view text) { return std::string(text); }

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

std::string Seconds(std::chrono::milliseconds ms) {
  long long whole = ms.count() / 1000, tenths = (ms.count() % 1000) / 100;
  return std::to_string(whole) + (tenths != 0 ? "." + std::to_string(tenths) : "") + " s";
}

RuntimeError NotConnected(std::string_view reason) {
  return Error(mqtterr::kNotConnected, "MQTT broker not connected: " + Text(reason));
}

RuntimeError NotAnswering(std::string_view why) {
  return Error(mqtterr::kNotAnswering, "MQTT broker not answering: " + Text(why));
}

RuntimeError NotAcknowledged(std::string_view topic, std::chrono::milliseconds within) {
  return Error(mqtterr::kNotAcknowledged, "MQTT: the broker did not acknowledge the write of " +
                                              Text(topic) + " within " + Seconds(within));
}

RuntimeError WriteRefused(std::string_view topic, std::string_view why) {
  return Error(mqtterr::kWriteFailed,
               "MQTT: the write of " + Text(topic) + " is refused: " + Text(why));
}

RuntimeError SubscriptionRefused(std::string_view filter) {
  return Error(mqtterr::kRefused, "MQTT: the broker refused the subscription to " + Text(filter));
}

RuntimeError SubscriptionNotConfirmed(std::string_view filter, std::chrono::milliseconds within) {
  return Error(mqtterr::kNoValue, "MQTT: the broker did not confirm the subscription to " +
                                      Text(filter) + " within " + Seconds(within));
}

// A FromPlc topic is one the station declares (docs/mqtt.md): a station that forgot it
// stays in its transfer fault, and the control's error line names only the variable.
RuntimeError NothingReceived(std::string_view topic) {
  const char* why = EndsWith(topic, "_FromPlc")
                        ? "the broker holds no retained message there: the station must declare "
                          "it (publish an array of zeros of its record's length there, retained, "
                          "QoS 1; see \"The FromPlc arrays\" in mqtt.md)"
                        : "the broker holds no retained message there: the station has not "
                          "published a record there yet";
  return Error(mqtterr::kNoValue, "MQTT: nothing received on " + Text(topic) + ": " + why);
}

RuntimeError BadPayload(std::string_view topic, std::string_view fault, std::string_view excerpt) {
  return Error(mqtterr::kBadPayload, "MQTT: the payload on " + Text(topic) + " is refused: " +
                                         Text(fault) + " (payload \"" + Text(excerpt) + "\")");
}

RuntimeError BadName(std::string_view what, std::string_view shown, std::string_view why) {
  return Error(mqtterr::kBadName,
               "MQTT: the " + Text(what) + " \"" + Text(shown) + "\" makes no topic: " + Text(why));
}

RuntimeError NotConnectedObject() {
  return Error(mqtterr::kNotConnectedObject, "MQTT: Connect was not called");
}

std::string NotAnsweringCause(std::string_view topic, std::chrono::milliseconds within) {
  return "it did not acknowledge the write of " + Text(topic) + " within " + Seconds(within) +
         "; writes fail at once until it answers again";
}

std::string LostBeforeAcknowledged(std::string_view reason, std::string_view topic) {
  return Text(reason) + " (before the broker acknowledged " + Text(topic) + ")";
}

std::string NoAnswerWithin(std::chrono::milliseconds within) {
  return "no answer from the broker within " + Seconds(within);
}

std::string ClientFailure(int rc, int saved_errno, std::string_view connack,
                          std::string_view log_error, std::string_view host) {
  std::string why;
  switch (rc) {
    case MOSQ_ERR_ERRNO:
      why = ClientErrorText(rc, saved_errno);
      break;
    case MOSQ_ERR_CONN_REFUSED:
      why = connack.empty() ? "the broker refused the connection" : Text(connack);
      break;
    case MOSQ_ERR_TLS:
      return "TLS failed" + (log_error.empty() ? "" : ": " + Text(log_error));
    case MOSQ_ERR_EAI:
      why = "cannot resolve the host name '" + Text(host) + "'";
      break;
    case MOSQ_ERR_KEEPALIVE:
      why = "the broker did not answer within the keep-alive time";
      break;
    case MOSQ_ERR_CONN_LOST:
      why = kConnectionLost;
      break;
    case MOSQ_ERR_NO_CONN:
      why = "the connection closed";
      break;
    default:
      why = mosquitto_strerror(rc);
      break;
  }
  // A peer that refuses the TLS session (our certificate, say) only closes the
  // connection; the library's error line says why.
  if (!log_error.empty()) why += " (" + Text(log_error) + ")";
  return why;
}

}  // namespace vk::mqtt
