#pragma once

// What the alarm list's tests share: a fixed clock in Env() and the shipped texts,
// in English.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/environment.h"
#include "platform/language/languages.h"
#include "platform/qt/qt_test_app.h"
#include "runtime/alarm_list.h"
#include "test.h"

namespace vk::test {

/// The alarm of a station's status as StationAlarm raises it, with code `code`.
inline runtime::Alarm StationAlarm(const std::string& station, int16_t code) {
  runtime::Alarm a;
  a.kind = runtime::AlarmKind::Station;
  a.station = station;
  a.cause = "status";
  a.number = code;
  a.source = "@Varkelon.Alarm.Source.Status";
  a.context = "@RazoZovurIviz.Status.5";
  return a;
}

class AlarmFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = Env().clock;
    Env().clock = &clock;
    std::string error;
    ASSERT_TRUE(languages.LoadFolder(qttest::ShippedLanguageFolder(), error)) << error;
    ASSERT_TRUE(languages.SetCurrent("en"));
  }
  void TearDown() override { Env().clock = previous_; }

  FakeClock clock;
  Languages languages;

 private:
  Clock* previous_ = nullptr;
};

}  // namespace vk::test
