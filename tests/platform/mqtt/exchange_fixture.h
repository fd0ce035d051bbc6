#pragma once

// Stamps on the MQTT backend, as a host runs them: the runtime chooses the backend
// from a settings file, the PLC is the simulation's, the broker is real and Qt's
// event loop serves the notifications.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "broker.h"
#include "control/stamp.h"
#include "platform/environment.h"
#include "platform/language/languages.h"
#include "platform/qt/core/headless_surface.h"
#include "platform/sim/sim_process.h"
#include "qt_app.h"
#include "runtime/qt/exchange_runtime.h"
#include "test.h"

namespace vk::test {

using namespace std::chrono_literals;

/// A headless surface whose cycle timer measures every tick.
class TimedSurface : public HeadlessSurface {
 public:
  using HeadlessSurface::HeadlessSurface;
  CycleTimer& Timer() override { return timed_; }
  const std::vector<std::chrono::steady_clock::duration>& ticks() const { return timed_.ticks; }
  void ClearTicks() { timed_.ticks.clear(); }
  /// Runs after every tick, once the tick has written the status code.
  void AfterTick(std::function<void()> after) { timed_.after = std::move(after); }

 private:
  struct Timed : CycleTimer {
    QtCycleTimer inner;
    std::vector<std::chrono::steady_clock::duration> ticks;
    std::function<void()> after;
    void SetInterval(int ms) override { inner.SetInterval(ms); }
    bool Enabled() const override { return inner.Enabled(); }
    void SetEnabled(bool enabled) override { inner.SetEnabled(enabled); }
    void SetOnTick(std::function<void()> handler) override {
      inner.SetOnTick([this, handler] {
        auto started = std::chrono::steady_clock::now();
        handler();
        ticks.push_back(std::chrono::steady_clock::now() - started);
        if (after) after();
      });
    }
  };
  Timed timed_;
};

class MqttExchangeTest : public ::testing::Test {
 protected:
  struct Station {
    StationNames names;
    std::unique_ptr<SharedLanguageSelector> language;
    std::unique_ptr<TimedSurface> surface;
    std::unique_ptr<Stamp> stamp;
  };

  void SetUp() override {
    module.folder = dir.path.string();
    previous_ = Env().module;
    Env().module = &module;
    ASSERT_TRUE(broker.Start()) << broker.Log();
  }

  void TearDown() override {
    for (auto& s : stations) {
      bool terminate = true;
      s->stamp->Terminate(terminate);
    }
    stations.clear();
    runtime.reset();
    Env().module = previous_;
  }

  std::string SettingsFile() const { return dir.File("DI_Varkelon.ini"); }

  /// The settings (short waits, a 1 s time-out, the broker of this test, `more` lines
  /// of [Mqtt]) and the runtime on them, with the PLC program sending every second.
  void StartRuntime(const std::string& more = "") {
    WriteFile(SettingsFile(), "[General]\r\nLogfilePath=" + dir.path.string() +
                                  "\r\nLogfileLevel=1\r\nTimerTimeOut=1\r\n"
                                  "TimerTestConnection=1\r\nTimerNewConnection=1\r\n"
                                  "[Backends]\r\nServer=mqtt\r\n[Mqtt]\r\nHost=127.0.0.1\r\nPort=" +
                                  broker.Port() + "\r\n" + more);
    runtime = std::make_unique<runtime::ExchangeRuntime>();
    std::string error;
    ASSERT_TRUE(runtime->SelectBackends("", "", error)) << error;
    runtime->world().on_plc_write = [this](const std::string& name, const Value&) {
      plc_writes.push_back(name);
    };
    runtime->process().plc_period = 1.0;
    runtime->StartProcess(100);
  }

  /// A Stamp for station M1:`number`, its variables in the simulated PLC, set with Init.
  Station& AddStation(int16_t number) {
    runtime->AddStation({"M1", number, 0});
    auto s = std::make_unique<Station>();
    s->names = StationNames::For("M1", number);
    s->language = std::make_unique<SharedLanguageSelector>(runtime->languages());
    s->surface = std::make_unique<TimedSurface>(*s->language);
    s->stamp = std::make_unique<Stamp>(*s->surface);
    int16_t machine = 0;
    std::string designation = "M1";
    s->stamp->Init(number, machine, designation);
    stations.push_back(std::move(s));
    return *stations.back();
  }

  /// Lets Qt's events run until `done()` holds, at most `limit`.
  template <class Done>
  bool RunUntil(Done done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Waits for the next event, or 20 ms.
      QTimer wake;
      wake.setSingleShot(true);
      wake.start(20);
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
  }

  /// The status code the station's control keeps in the PLC.
  double StatusCode(const Station& s) const {
    Value v = runtime->world().PlcValue(s.names.status);
    return v.IsNumeric() ? v.ToDouble() : -1;
  }

  /// Publishes what a station holds on the broker: its status and its arrays.
  void PublishStation(const std::string& station, int16_t counter) {
    auto pub = [&](const std::string& channel, const std::string& payload) {
      ASSERT_EQ(0, MosquittoPub(broker,
                                {"-t", "varkelon/" + station + "/" + channel, "-m", payload, "-r"})
                       .exit_code);
    };
    pub("Status", "1");
    pub("Data_FromPlc", Record(50, 0));
    pub("Handshake_FromPlc", Record(10, 0));
    pub("Data_ToPlc", Record(50, counter));
    pub("Handshake_ToPlc", Record(10, counter));
  }

  /// "[counter,1,2,...]" of `length` elements.
  static std::string Record(int length, int counter) {
    std::string r = "[" + std::to_string(counter);
    for (int i = 1; i < length; ++i) r += "," + std::to_string(i);
    return r + "]";
  }

  ScopedCoreApplication app;
  TempDir dir;
  FakeModule module;
  Broker broker;
  std::unique_ptr<runtime::ExchangeRuntime> runtime;
  std::vector<std::unique_ptr<Station>> stations;
  std::vector<std::string> plc_writes;  // the names, in the order written

 private:
  ModuleInfo* previous_ = nullptr;
};

}  // namespace vk::test
