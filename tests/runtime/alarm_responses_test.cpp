// What the operator reads of an alarm in each language: the response to every cause the
// hosts raise, and the connections' and run-time errors' words from the language files.

#include "runtime/alarm_responses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alarm_fixture.h"
#include "platform/environment.h"
#include "runtime/alarm_keeper.h"
#include "runtime/alarm_list.h"
#include "runtime/station_alarm.h"

namespace vk::runtime {
namespace {

class AlarmResponsesTest : public test::AlarmFixture {
 protected:
  AlarmList alarms;
  AlarmKeeper keeper{alarms};
};

/// Every kind of alarm a host raises, as its raiser makes it.
std::vector<std::pair<std::string, Alarm>> EveryCause(AlarmList& alarms, AlarmKeeper& keeper) {
  keeper.SetPlcLink("127.0.0.1:1502");
  keeper.SetBrokerLink("127.0.0.1:1883");
  keeper.SetCallsWatched(true);
  const RuntimeError refused(1101, "PLC not reachable: 127.0.0.1:1502: refused", "Modbus");
  keeper.PlcCall(&refused);
  const RuntimeError down(1101, "MQTT broker not connected: refused", "MQTT");
  keeper.ServerCall(&down);
  keeper.Reported(1105, "PLC variable not in the tag map: X", "Modbus", "Varkelon.Timer_Timer",
                  "M1:1");
  keeper.Reported(1104, "MQTT: bad payload on T", "MQTT", "Varkelon.Timer_Timer", "M1:1");
  keeper.Reported(1006, "PLC read failed: X", "Simulation", "Varkelon.Timer_Timer", "M1:1");
  keeper.Reported(13, "Type mismatch", "Varkelon", "Varkelon.Timer_Timer", "M1:1");
  for (const char* response :
       {"@Varkelon.Response.Program.LogFile", "@Varkelon.Response.Program.SettingsFile",
        "@Varkelon.Response.Program.Editor", "@Varkelon.Response.Program.PasswordFile",
        "@Varkelon.Response.Program.Languages", ""}) {
    keeper.Message("", std::string("message ") + response, "context", response);
  }
  std::vector<std::pair<std::string, Alarm>> all;
  for (const Alarm* a : alarms.Current()) all.emplace_back(a->description, *a);
  for (int16_t code : {1, 2, 4, 5, 50, 52, 53, 54}) {
    all.emplace_back("status " + std::to_string(code), test::StationAlarm("M1:1", code));
  }
  return all;
}

TEST_F(AlarmResponsesTest, EveryCauseHasAResponseOfItsOwnInEveryLanguage) {
  // Given every cause of alarm the hosts raise, each language should give it a
  // response from its own key (never only its kind's), not the key itself, a text of
  // its own in each language; the PLC's tells what to check and whom to call.
  const std::vector<std::pair<std::string, Alarm>> all = EveryCause(alarms, keeper);
  ASSERT_EQ(all.size(), 2u + 4u + 6u + 8u);
  std::map<std::string, std::string> english;
  for (const char* code : {"en", "de"}) {
    ASSERT_TRUE(languages.SetCurrent(code));
    for (const auto& [what, alarm] : all) {
      const std::vector<std::string> keys = ResponseKeys(alarm);
      ASSERT_FALSE(keys.empty()) << what;
      const std::string& own = keys.front();
      const std::string text = ResponseText(alarm, languages);
      EXPECT_FALSE(text.empty()) << code << " " << what;
      EXPECT_EQ(text.find("@Varkelon"), std::string::npos) << code << " " << what;
      // The response of its own cause, where the cause has one, not its kind's.
      const bool own_cause = alarm.kind != AlarmKind::Program || !alarm.response.empty();
      if (own_cause && alarm.source != "Varkelon") {
        EXPECT_NE(languages.Text(own), own) << code << " lacks " << own << " (" << what << ")";
        EXPECT_NE(text, languages.Text(keys.back())) << code << " " << what << ": only its kind's";
      }
      if (std::string(code) == "en") {
        english[what] = text;
      } else {
        EXPECT_NE(text, english[what]) << what << " is not German";
      }
    }
  }
  ASSERT_TRUE(languages.SetCurrent("en"));
  const Alarm* plc = alarms.FindActive(AlarmKind::Connection, "", AlarmKeeper::kPlcCause);
  ASSERT_NE(plc, nullptr);
  const std::string response = ResponseText(*plc, languages);
  EXPECT_NE(response.find("Check first"), std::string::npos) << response;
  EXPECT_NE(response.find("call "), std::string::npos) << response;
  ASSERT_TRUE(languages.SetCurrent("de"));
  EXPECT_NE(ResponseText(test::StationAlarm("M1:1", 53), languages).find("Statuscode 53"),
            std::string::npos);
}

TEST_F(AlarmResponsesTest, TheConnectionsAndRunTimeErrorsReadInTheOperatorsLanguage) {
  // Given the PLC failing in each way its backend reports, the broker down and run-time
  // errors of the backends, what the operator reads of each (cause and description)
  // should be the language file's words, with none of the backend's own English.
  keeper.SetPlcLink("127.0.0.1:1502");
  keeper.SetBrokerLink("127.0.0.1:1883");
  keeper.SetCallsWatched(true);
  static const struct {
    int32_t number;
    const char* german;
  } plc_cases[] = {
      {1101, "Die SPS unter 127.0.0.1:1502 nimmt keine Verbindung an."},
      {1102, "Die SPS unter 127.0.0.1:1502 antwortet nicht rechtzeitig."},
      {1103, "Die Verbindung zur SPS unter 127.0.0.1:1502 ist abgebrochen."},
  };
  ASSERT_TRUE(languages.SetCurrent("de"));
  for (const auto& c : plc_cases) {
    const RuntimeError failure(c.number,
                               "PLC not reachable: 127.0.0.1:1502: Verbindungsaufbau abgelehnt "
                               "(the write of X not made; next attempt in 999 ms)",
                               "Modbus");
    keeper.PlcCall(&failure);
    const Alarm* plc = alarms.FindActive(AlarmKind::Connection, "", AlarmKeeper::kPlcCause);
    ASSERT_NE(plc, nullptr);
    EXPECT_EQ(DescriptionText(*plc, languages), c.german) << c.number;
    EXPECT_EQ(CauseText(*plc, languages), "SPS nicht erreichbar: 127.0.0.1:1502");
    EXPECT_NE(plc->description.find("next attempt"), std::string::npos)
        << "the backend's own words stay for the journal";
    keeper.PlcCall(nullptr);
  }
  const RuntimeError down(1101, "MQTT broker not connected: Connection refused", "MQTT");
  keeper.ServerCall(&down);
  const Alarm* broker = alarms.FindActive(AlarmKind::Connection, "", AlarmKeeper::kBrokerCause);
  ASSERT_NE(broker, nullptr);
  EXPECT_EQ(DescriptionText(*broker, languages),
            "Der MQTT-Broker unter 127.0.0.1:1883 ist nicht verbunden.");

  static const struct {
    int32_t number;
    const char* source;
    const char* description;
    const char* cause;  // in German
  } errors[] = {
      {1105, "Modbus", "PLC variable not in the tag map: X",
       "SPS-Variable nicht in der Variablenliste"},
      {1104, "MQTT", "MQTT: the payload is not valid JSON", "Fehlerhafte Nachricht der Station"},
      {13, "Varkelon", "Type mismatch", "Typen unverträglich"},
      {6, "Modbus", "Overflow: 70000 does not fit int16 for the PLC variable X",
       "Wert passt nicht in das SPS-Register"},
  };
  for (const auto& e : errors) {
    keeper.Reported(e.number, e.description, e.source, "Varkelon.Timer_Timer.StatusAuswerten",
                    "M1:1");
    const Alarm* a = alarms.NewestActive();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(CauseText(*a, languages), e.cause) << e.description;
    EXPECT_EQ(DescriptionText(*a, languages), "Fehler " + std::to_string(e.number) + " von " +
                                                  e.source +
                                                  " in Varkelon.Timer_Timer.StatusAuswerten");
  }
  // A cause the files do not name keeps the backend's words (nothing is lost).
  keeper.Reported(1006, "PLC read failed: X", "Simulation", "Varkelon.Timer_Timer", "M1:2");
  EXPECT_EQ(CauseText(*alarms.NewestActive(), languages), "PLC read failed");
}

}  // namespace
}  // namespace vk::runtime
