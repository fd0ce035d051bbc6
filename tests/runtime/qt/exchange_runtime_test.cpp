#include "runtime/qt/exchange_runtime.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/stamp.h"
#include "platform/environment.h"
#include "platform/language/languages.h"
#include "platform/mqtt/broker.h"
#include "platform/mqtt/mqtt_server.h"
#include "platform/qt/core/headless_surface.h"
#include "platform/qt/qt_test_app.h"
#include "qt_app.h"
#include "test.h"

namespace vk::runtime {
namespace {

/// A Qt application and a module folder of the test's own.
class ExchangeRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module.folder = dir.path.string();
    previous_ = Env().module;
    Env().module = &module;
  }
  void TearDown() override { Env().module = previous_; }

  test::ScopedCoreApplication app_;
  test::TempDir dir;
  test::FakeModule module;

 private:
  ModuleInfo* previous_ = nullptr;
};

TEST_F(ExchangeRuntimeTest, ABrokerThatGoesAwayIsOneAlarmUntilItIsBack) {
  // Given the server on a real broker (mosquitto on a free port) with the calls
  // watched, killing the broker should raise "MQTT broker not connected" from the
  // link's event, count a call that fails, and clear it once the broker is back; the
  // notice under the stations says so meanwhile.
  test::Broker broker;
  ASSERT_TRUE(broker.Start()) << broker.Log();
  test::WriteFile(dir.File("DI_Varkelon.ini"),
                  "[Backends]\nServer=mqtt\n[Mqtt]\nHost=127.0.0.1\nPort=" + broker.Port() + "\n");
  ExchangeRuntime runtime;
  std::string error;
  ASSERT_TRUE(runtime.SelectBackends("", "", error)) << error;
  runtime.WatchCalls();
  auto run_until = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
  };
  auto alarm = [&] { return runtime.alarms().FindActive(AlarmKind::Connection, "", "broker"); };
  ASSERT_TRUE(run_until([&] { return runtime.mqtt()->link().up(); }));
  EXPECT_EQ(alarm(), nullptr);

  broker.Kill();
  ASSERT_TRUE(run_until([&] { return alarm() != nullptr; })) << "the link's event";
  EXPECT_NE(alarm()->description.find("MQTT: connection to 127.0.0.1:" + broker.Port() + " lost"),
            std::string::npos)
      << alarm()->description;
  const uint64_t count = alarm()->count;
  auto access = Env().server->CreateDataAccess();
  EXPECT_THROW(access->Connect(), RuntimeError);
  EXPECT_EQ(alarm()->count, count + 1) << "a call that fails counts";
  EXPECT_EQ(CauseText(*alarm(), runtime.languages()), "@Varkelon.Alarm.BrokerNotConnected")
      << "no texts loaded: the key shows";
  EXPECT_EQ(ConnectionNotices(runtime.alarms(), runtime.languages()).size(), 1u);

  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(run_until([&] { return alarm() == nullptr; })) << "cleared once connected";
  EXPECT_EQ(runtime.alarms().size(), 1u) << "the same alarm, cleared";
  EXPECT_TRUE(ConnectionNotices(runtime.alarms(), runtime.languages()).empty());
}

TEST_F(ExchangeRuntimeTest, InstallsTheSimulationAndTakesItOutAgain) {
  // Given a runtime, the server and the thread's PLC should be the simulation's; once
  // it is gone, neither backend should be left installed.
  {
    ExchangeRuntime runtime;
    EXPECT_EQ(&runtime.world(), Env().server);
    EXPECT_EQ(&module, Env().module);
    Plc().WriteVariable("x", Value::Int16(3));
    EXPECT_EQ(Value::Int16(3), runtime.world().PlcValue("x"));
  }
  EXPECT_EQ(nullptr, Env().server);
  EXPECT_FALSE(Env().plc_factory);
  EXPECT_EQ(&module, Env().module);
}

TEST_F(ExchangeRuntimeTest, SettingsFileOverrideKeepsTheLibraryFolder) {
  // Given a settings file, the module's settings file should be it while the library
  // folder (the default log folder) stays; afterwards the module is restored.
  std::string file = dir.File("other.ini");
  {
    ExchangeRuntime runtime(file);
    EXPECT_EQ(file, Env().module->SettingsFile());
    EXPECT_EQ(dir.path.string(), Env().module->LibraryFolder());
    EXPECT_EQ("DI_Varkelon", Env().module->LibraryBaseName());
  }
  EXPECT_EQ(&module, Env().module);
  EXPECT_EQ(dir.File("DI_Varkelon.ini"), Env().module->SettingsFile());
}

TEST_F(ExchangeRuntimeTest, ChoosesTheBackendsFromTheCommandLineOverTheSettings) {
  // Given [Backends] in the settings file, a name from the command line should win over
  // it, an absent one should read "sim", and an unknown one should be refused by name.
  std::string file = dir.File("b.ini");
  test::WriteFile(file, "[Backends]\nServer=SIM\n");
  ExchangeRuntime runtime(file);
  std::string error;
  ASSERT_TRUE(runtime.SelectBackends("", "", error)) << error;
  EXPECT_EQ("sim", runtime.server_backend());
  EXPECT_EQ("sim", runtime.plc_backend());
  EXPECT_TRUE(runtime.process().stations_run);
  EXPECT_TRUE(runtime.process().plc_program_runs);

  test::WriteFile(file, "[Backends]\nPlc=profibus\n");
  EXPECT_FALSE(runtime.SelectBackends("", "", error));
  EXPECT_NE(std::string::npos, error.find("unknown PLC backend 'profibus'")) << error;
  ASSERT_TRUE(runtime.SelectBackends("", "sim", error)) << error;
}

TEST_F(ExchangeRuntimeTest, MqttServerTakesTheStationsOutOfTheSimulationButNotItsPlc) {
  // Given [Backends] Server=mqtt, the MQTT server should be installed, the simulated
  // stations should stop and the simulated PLC program keep running; sim again puts
  // the simulation back.
  test::WriteFile(dir.File("DI_Varkelon.ini"), "[Backends]\nServer=mqtt\n[Mqtt]\nPort=1\n");
  ExchangeRuntime runtime;
  std::string error;
  ASSERT_TRUE(runtime.SelectBackends("", "", error)) << error;
  EXPECT_EQ("mqtt", runtime.server_backend());
  ASSERT_NE(nullptr, runtime.mqtt());
  EXPECT_EQ(runtime.mqtt(), Env().server);
  EXPECT_EQ(1, runtime.mqtt()->link().config().port);
  EXPECT_FALSE(runtime.process().stations_run);
  EXPECT_TRUE(runtime.process().plc_program_runs);
  // The connection's events raise its alarm (nothing listens on port 1).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (runtime.alarms().size() == 0 && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  ASSERT_EQ(1u, runtime.alarms().size());
  const Alarm& broker = *runtime.alarms().Current().front();
  EXPECT_EQ(AlarmKind::Connection, broker.kind);
  EXPECT_TRUE(broker.active);
  EXPECT_EQ("MQTT: cannot connect to localhost:1: Connection refused; retrying",
            broker.description);
  EXPECT_EQ("localhost:1", broker.context);
  ASSERT_TRUE(runtime.SelectBackends("sim", "", error)) << error;
  EXPECT_EQ(nullptr, runtime.mqtt());
  EXPECT_EQ(&runtime.world(), Env().server);
  EXPECT_TRUE(runtime.process().stations_run);
  EXPECT_FALSE(broker.active) << "no broker, no broker's alarm";
}

TEST_F(ExchangeRuntimeTest, AMalformedMqttSettingStopsTheChoiceWithItsMessage) {
  test::WriteFile(dir.File("DI_Varkelon.ini"), "[Mqtt]\nKeepAlive=1\n");
  ExchangeRuntime runtime;
  std::string error;
  EXPECT_FALSE(runtime.SelectBackends("mqtt", "", error));
  EXPECT_EQ("[Mqtt] KeepAlive is '1': it takes 5 to 32767 seconds", error);
  EXPECT_EQ(&runtime.world(), Env().server);
  EXPECT_EQ("sim", runtime.server_backend());
}

TEST_F(ExchangeRuntimeTest, ThePlcOnModbusStopsTheSimulatedPlcProgramAndGoesBackToSim) {
  // Given [Backends] Plc=modbus and a valid [Modbus], the thread's PLC should be the
  // Modbus backend (a name the map lacks names itself), the simulated stations should
  // still publish and the simulated PLC program should stop; "sim" should bring the
  // simulation back. A bad map is refused with its faults.
  std::string file = dir.File("b.ini");
  test::WriteFile(dir.File("tags.csv"), "Ch1.X,1,holding,0,int16,1\n");
  test::WriteFile(file, "[Backends]\nPlc=modbus\n[Modbus]\nPort=1\nTagMap=tags.csv\n");
  ExchangeRuntime runtime(file);
  std::string error;
  ASSERT_TRUE(runtime.SelectBackends("", "", error)) << error;
  EXPECT_EQ("modbus", runtime.plc_backend());
  ASSERT_NE(nullptr, runtime.modbus());
  EXPECT_EQ(1, runtime.modbus()->config().port);
  EXPECT_TRUE(runtime.process().stations_run);
  EXPECT_FALSE(runtime.process().plc_program_runs);
  try {
    Plc().ReadVariable("Ch1.Y");
    ADD_FAILURE() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ("PLC variable not in the tag map: Ch1.Y", e.description());
  }

  ASSERT_TRUE(runtime.SelectBackends("", "sim", error)) << error;
  EXPECT_EQ(nullptr, runtime.modbus());
  Plc().WriteVariable("Ch1.Y", Value::Int16(4));
  EXPECT_EQ(Value::Int16(4), runtime.world().PlcValue("Ch1.Y"));

  test::WriteFile(dir.File("tags.csv"), "Ch1.X,1,holding,0,int16,0\n");
  EXPECT_FALSE(runtime.SelectBackends("", "modbus", error));
  EXPECT_EQ(dir.File("tags.csv") + ":1:25: count '0' is not a number from 1 to 65536", error);
}

TEST_F(ExchangeRuntimeTest, MissingLanguagesLeaveKeysShownAsThemselves) {
  // Given no language files beside the library, should warn and show keys as they are.
  ExchangeRuntime runtime;
  std::string warning = runtime.LoadLanguages();
  EXPECT_NE(std::string::npos, warning.find(dir.File("lang"))) << warning;
  EXPECT_EQ("@RazoZovuriviz.System.1", runtime.languages().Text("@RazoZovuriviz.System.1"));
}

TEST_F(ExchangeRuntimeTest, LoadsTheLanguagesBesideTheLibrary) {
  // Given a language file in <library folder>/lang, should load it without a warning.
  std::filesystem::create_directory(dir.File("lang"));
  test::WriteFile(dir.File("lang/en.lang"), "@RazoZovuriviz.System.1 = Communication\n");
  ExchangeRuntime runtime;
  EXPECT_EQ("", runtime.LoadLanguages());
  EXPECT_EQ("Communication", runtime.languages().Text("@RazoZovuriviz.System.1"));
}

TEST_F(ExchangeRuntimeTest, ABadLanguageFileLeavesTheOthersWorkingWithAWarning) {
  // Given a French file with a malformed line beside good German and English ones,
  // should load all three, start in English and warn once, naming the file and line.
  std::filesystem::create_directory(dir.File("lang"));
  test::WriteFile(dir.File("lang/de.lang"), "name = Deutsch\n@K = Kommunikation\n");
  test::WriteFile(dir.File("lang/en.lang"), "name = English\n@K = Communication\n");
  test::WriteFile(dir.File("lang/fr.lang"), "name = Français\n@K Communication\n@L = x\n");
  ExchangeRuntime runtime;
  EXPECT_EQ("", runtime.LoadLanguages());
  EXPECT_EQ(3u, runtime.languages().available().size());
  ASSERT_TRUE(runtime.languages().SetCurrent("en"));
  EXPECT_EQ("Communication", runtime.languages().Text("@K"));
  ASSERT_EQ(1u, runtime.language_warnings().size());
  const std::string& warning = runtime.language_warnings()[0];
  EXPECT_NE(std::string::npos, warning.find(dir.File("lang/fr.lang"))) << warning;
  EXPECT_NE(std::string::npos, warning.find("line 2")) << warning;
}

TEST_F(ExchangeRuntimeTest, TakesTheLanguageKeptInTheSettingsFile) {
  // Given two languages and "en" kept in the given settings file, should show English.
  std::filesystem::create_directory(dir.File("lang"));
  test::WriteFile(dir.File("lang/de.lang"), "@K = Kommunikation\n");
  test::WriteFile(dir.File("lang/en.lang"), "@K = Communication\n");
  test::WriteFile(dir.File("host.ini"), "[Panel]\r\nLanguage=en\r\n");
  ExchangeRuntime runtime(dir.File("host.ini"));
  EXPECT_EQ("", runtime.LoadLanguages());
  EXPECT_EQ("en", runtime.languages().current());
  EXPECT_EQ("Communication", runtime.languages().Text("@K"));
}

TEST_F(ExchangeRuntimeTest, NumbersUseTheCLocaleWhileTimesKeepTheEnvironments) {
  // Given the application set every locale category from the environment, the
  // runtime should set LC_NUMERIC back to "C" (so 2.5 never reads "2,5") and leave
  // LC_TIME as it was.
  ASSERT_NE(nullptr, std::setlocale(LC_NUMERIC, "C.UTF-8"));
  ASSERT_NE(nullptr, std::setlocale(LC_TIME, "C.UTF-8"));
  ExchangeRuntime runtime;
  EXPECT_STREQ("C", std::setlocale(LC_NUMERIC, nullptr));
  EXPECT_STREQ("C.UTF-8", std::setlocale(LC_TIME, nullptr));
  EXPECT_EQ("2.5", Value::Double(2.5).ToText());
}

TEST_F(ExchangeRuntimeTest, StationNotificationsArriveThroughTheQtQueue) {
  // Given a subscribed data-access object from the installed server, a station
  // publication should reach it when Qt's events run, not before.
  ExchangeRuntime runtime;
  runtime.AddStation({"M1", 1, 0});
  const std::string name = "M1_StampInspection_1\\Data_ToPlc";
  auto access = Env().server->CreateDataAccess();
  access->Connect();
  access->Subscribe(name);
  std::vector<std::string> notified;
  access->SetNotifyHandler([&](const std::string& n) { notified.push_back(n); });
  runtime.process().Step();
  EXPECT_TRUE(notified.empty());
  QCoreApplication::processEvents();
  EXPECT_EQ(std::vector<std::string>{name}, notified);
  EXPECT_EQ(Value::Int16(1), access->ReadWithTimeout(name, 1).At(0));
}

TEST_F(ExchangeRuntimeTest, AStationWhoseRecordsDoNotComeThroughIsAWaitingAlarm) {
  // Given a station in order whose subscription of its data records was lost, a record
  // it publishes should raise the waiting alarm within a few seconds (the runtime looks
  // once a second) while the station keeps status 3, and the --events journal should
  // tell it.
  test::WriteFile(dir.File("host.ini"), "[General]\nLogfilePath=" + dir.path.string() + "\n");
  ExchangeRuntime runtime(dir.File("host.ini"));
  std::string error;
  ASSERT_TRUE(runtime.languages().LoadFolder(qttest::ShippedLanguageFolder(), error)) << error;
  ASSERT_TRUE(runtime.languages().SetCurrent("en"));
  ASSERT_TRUE(runtime.OpenEventJournal(dir.File("events.csv"), error)) << error;
  const stations::StationOption option{"M1", 1, 0};
  runtime.AddStation(option);
  SharedLanguageSelector language(runtime.languages());
  HeadlessSurface surface(language);
  Stamp stamp(surface);
  StationAlarm& watch = runtime.Watch(option, stamp);
  surface.on_change = [&watch](HeadlessSurface::Part) { watch.Update(); };
  int16_t number = 1, machine = 0;
  std::string designation = "M1";
  stamp.Init(number, machine, designation);
  auto run_until = [](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return done();
  };
  ASSERT_TRUE(
      run_until([&] { return stamp.CurrentValues.StatusCode == 3; }, std::chrono::seconds(10)));

  const std::string name = "M1_StampInspection_1\\Data_ToPlc";
  stamp.Orvi_ObjDataAccess->Unsubscribe(name);
  Value record = Value::Int16Zeros(50);
  record.SetAt(0, Value::Int16(77));
  runtime.world().SetServerValue(name, record);
  auto alarm = [&] {
    return runtime.alarms().FindActive(AlarmKind::Station, "M1:1", StationWaiting::kCause);
  };
  ASSERT_TRUE(run_until([&] { return alarm() != nullptr; },
                        std::chrono::seconds(4 * StationWaiting::kWaitingSeconds)));
  EXPECT_EQ(3, stamp.CurrentValues.StatusCode);
  EXPECT_EQ(name, alarm()->context);
  const std::string journal = test::ReadFile(dir.File("events.csv"));
  EXPECT_NE(std::string::npos, journal.find(",raised,")) << journal;
  EXPECT_NE(std::string::npos, journal.find("records not reaching the PLC")) << journal;
  runtime.UnwatchAll();
  bool terminate = true;
  stamp.Terminate(terminate);
}

}  // namespace
}  // namespace vk::runtime
