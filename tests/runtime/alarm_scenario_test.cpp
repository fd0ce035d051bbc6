// The alarms of a line whose PLC dies and comes back: twenty stations of a host's
// runtime on the PLC simulator over Modbus TCP, the simulator killed and started again.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "control/stamp.h"
#include "fakes.h"
#include "platform/environment.h"
#include "platform/modbus/servers.h"
#include "platform/qt/core/headless_surface.h"
#include "platform/qt/qt_test_app.h"
#include "runtime/qt/exchange_runtime.h"
#include "runtime/station_alarm.h"
#include "runtime/station_locks.h"
#include "support/error_report.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using runtime::Alarm;
using runtime::AlarmKind;

const std::string kHost = VARKELON_BIN_DIR "/varkelon-host";
constexpr int kStations = 20;

/// One station as the headless host has it: its surface tells the watch every change.
struct Station {
  std::unique_ptr<SharedLanguageSelector> language;
  std::unique_ptr<HeadlessSurface> surface;
  std::unique_ptr<Stamp> stamp;
};

/// Runs the event loop (the stations' timers) until `done`, at most `limit`.
bool RunUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return done();
}

TEST(AlarmScenarioTest, ADeadPlcIsOneAlarmBesideTheStationsAndAllClearWhenItIsBack) {
  // Given twenty stations in order on the PLC simulator, the PLC killed and started
  // again: while it is away the list should hold one active PLC alarm with a rising
  // count and the twenty stations' alarms, and nothing else; once it is back all of
  // them clear; acknowledged, they leave the active list; no more than 25 alarms in
  // all, and the --events journal has exactly one line per raise, clear and
  // acknowledgement of each, in that order.
  qttest::TestApp();
  test::TempDir dir;
  std::vector<std::string> args;
  for (int n = 1; n <= kStations; ++n) {
    args.push_back("--station");
    args.push_back("M1:" + std::to_string(n));
  }
  const std::string map = dir.File("tags.csv");
  {
    test::TempDir own;
    std::vector<std::string> write = args;
    write.push_back("--write-tag-map");
    write.push_back(map);
    test::ChildProcess writer(kHost, write, own);
    ASSERT_EQ(0, writer.Wait(30s)) << writer.Err();
  }
  test::TempDir servers;
  std::vector<std::string> plc_args = args;
  for (const char* a : {"--tag-map", map.c_str(), "--send-every", "1"}) plc_args.push_back(a);
  test::PlcSim plc(servers, plc_args);
  ASSERT_NE(0, plc.port());

  test::FakeModule module;
  module.folder = dir.path.string();
  ModuleInfo* previous_module = Env().module;
  Env().module = &module;
  const std::string ini = dir.File("host.ini");
  test::WriteFile(ini, "[General]\nLogfilePath=" + dir.path.string() +
                           "\nTimerTimeOut=1\nTimerTestConnection=2\n[Backends]\nPlc=modbus\n"
                           "[Modbus]\nPort=" +
                           std::to_string(plc.port()) + "\nTagMap=" + map +
                           "\nResponseTimeoutMs=300\n");
  {
    runtime::ExchangeRuntime runtime(ini);
    std::string error;
    ASSERT_TRUE(runtime.SelectBackends("", "", error)) << error;
    runtime.WatchCalls();
    ASSERT_TRUE(runtime.languages().LoadFolder(qttest::ShippedLanguageFolder(), error)) << error;
    ASSERT_TRUE(runtime.languages().SetCurrent("en"));
    long reports = 0;
    runtime.ReportToEvents([&reports] { return std::make_unique<test::CountingSink>(&reports); });
    const std::string journal = dir.File("events.csv");
    ASSERT_TRUE(runtime.OpenEventJournal(journal, error)) << error;

    std::vector<Station> stations(kStations);
    for (int n = 1; n <= kStations; ++n) {
      const stations::StationOption option{"M1", static_cast<int16_t>(n), 0};
      runtime.AddStation(option);
      Station& s = stations[static_cast<size_t>(n - 1)];
      s.language = std::make_unique<SharedLanguageSelector>(runtime.languages());
      s.surface = std::make_unique<HeadlessSurface>(*s.language);
      s.stamp = std::make_unique<Stamp>(*s.surface);
      runtime::StationAlarm* watch = &runtime.Watch(option, *s.stamp);
      s.surface->on_change = [watch](HeadlessSurface::Part) { watch->Update(); };
    }
    runtime.StartProcess();
    for (int n = 1; n <= kStations; ++n) {
      Station& s = stations[static_cast<size_t>(n - 1)];
      int16_t number = static_cast<int16_t>(n), machine = 0;
      std::string designation = "M1";
      s.stamp->Init(number, machine, designation);
    }
    auto all_in_order = [&] {
      for (const Station& s : stations) {
        if (s.stamp->CurrentValues.StatusCode != 3) return false;
      }
      return true;
    };
    ASSERT_TRUE(RunUntil(all_in_order, 60s)) << "the stations did not get in order";
    ASSERT_EQ(runtime.alarms().size(), 0u);

    auto plc_alarm = [&] { return runtime.alarms().FindActive(AlarmKind::Connection, "", "plc"); };
    auto active = [&](AlarmKind kind) {
      size_t n = 0;
      for (const Alarm* a : runtime.alarms().Current()) n += a->kind == kind && a->active ? 1 : 0;
      return n;
    };
    plc.Kill();
    ASSERT_TRUE(RunUntil(
        [&] { return plc_alarm() != nullptr && active(AlarmKind::Station) == kStations; }, 40s))
        << "PLC alarm: " << (plc_alarm() != nullptr)
        << ", stations: " << active(AlarmKind::Station);
    const uint64_t count = plc_alarm()->count;
    RunUntil([] { return false; }, 3s);  // the PLC stays away
    ASSERT_NE(plc_alarm(), nullptr);
    EXPECT_GT(plc_alarm()->count, count) << "every failing call counts";
    EXPECT_EQ(runtime::CauseText(*plc_alarm(), runtime.languages()),
              "PLC not reachable: 127.0.0.1:" + std::to_string(plc.port()));
    EXPECT_EQ(runtime.alarms().Current().size(), static_cast<size_t>(kStations + 1))
        << "nothing but the PLC's and the stations' alarms";
    EXPECT_GT(reports, static_cast<long>(kStations)) << "the reports themselves go on";
    EXPECT_TRUE(runtime.alarms().Flood()) << "21 alarms in a minute";

    plc.Start();
    ASSERT_TRUE(
        RunUntil([&] { return plc_alarm() == nullptr && active(AlarmKind::Station) == 0; }, 60s))
        << "PLC alarm: " << (plc_alarm() != nullptr)
        << ", stations: " << active(AlarmKind::Station);
    EXPECT_TRUE(all_in_order());
    EXPECT_EQ(runtime.AcknowledgeAll(), static_cast<size_t>(kStations + 1));
    EXPECT_TRUE(runtime.alarms().Current().empty());
    EXPECT_LE(runtime.alarms().size(), 25u);
    EXPECT_EQ(runtime.alarms().size(), static_cast<size_t>(kStations + 1));

    for (Station& s : stations) {
      bool terminate = true;
      s.stamp->Terminate(terminate);
    }
    EXPECT_TRUE(runtime.alarms().Current().empty()) << "the end raises nothing";

    // The journal: a line per raise, clear and acknowledgement of each alarm, in order.
    std::vector<std::string> lines = test::ReadLines(journal);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), runtime::CsvHeader());
    EXPECT_EQ(lines.size(), 1u + 3u * (kStations + 1)) << test::ReadFile(journal);
    std::map<std::string, std::vector<std::string>> events;  // by the Alarm column
    for (size_t i = 1; i < lines.size(); ++i) {
      for (const char* event : {",raised,", ",cleared,", ",acknowledged,"}) {
        const size_t at = lines[i].find(event);
        if (at == std::string::npos) continue;
        const size_t start = at + std::char_traits<char>::length(event);
        events[lines[i].substr(start, lines[i].find(',', start) - start)].push_back(event);
      }
    }
    EXPECT_EQ(events.size(), static_cast<size_t>(kStations + 1));
    for (const auto& [id, seen] : events) {
      EXPECT_EQ(seen, (std::vector<std::string>{",raised,", ",cleared,", ",acknowledged,"}))
          << "alarm " << id;
    }
    Report().ReportObject.reset();  // it refers to the runtime
    runtime.UnwatchAll();
    stations.clear();
  }
  Env().module = previous_module;
}

}  // namespace
}  // namespace vk
