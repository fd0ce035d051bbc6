// What the service tells about its stations: counts fed by the backends' writes, the
// surfaces and the log, and the state read from the Stamps.

#include "service/station_metrics.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <chrono>
#include <string>
#include <vector>

#include "control/stamp_fixture.h"
#include "platform/qt/core/qt_services.h"
#include "runtime/call_counting.h"
#include "runtime/report_condenser.h"
#include "support/error_report.h"

namespace vk::service {
namespace {

using runtime::CountingPlcFactory;
using runtime::CountingServerFactory;
using runtime::MakeHostErrorSink;

using namespace std::chrono_literals;

const char kDataZs[] = "Ch1.M1_T_bstampin<.mM1_bsi_datazs3>";
const char kHandZs[] = "Ch1.M1_T_bstampin<.mM1_bsi_handzs3>";
const char kDataZsAuf[] = "Ch1.M1_T_bstampin<.mM1_bsi_datazsauf3>";
const char kHandVsAuf[] = "Ch1.M1_T_bstampin<.mM1_bsi_handvsauf3>";
const char kStatus[] = "Ch1.M1_T_bstampin<.mM1_bsi_zustand3>";
const char kDataToPlc[] = "M1_StampInspection_3\\Data_ToPlc";
const char kHandFromPlc[] = "M1_StampInspection_3\\Handshake_FromPlc";

/// The value of `metric` for `station` ("" for a process-wide one) in a text of the
/// Prometheus format, or "missing".
std::string MetricValue(const std::string& text, const std::string& metric,
                        const std::string& station = "") {
  const std::string head = metric + (station.empty() ? "" : "{station=\"" + station + "\"}") + " ";
  size_t at = text.rfind("\n" + head);
  if (at == std::string::npos) return "missing";
  at += 1 + head.size();
  return text.substr(at, text.find('\n', at) - at);
}

Value Counted(int first) {
  std::vector<Value> v(50, Value::Int16(0));
  v[0] = Value::Int16(static_cast<int16_t>(first));
  return Value::Array(std::move(v));
}

class StationMetricsTest : public test::StampTest {
 protected:
  void SetUp() override {
    test::StampTest::SetUp();
    // The backends as a host installs them, with counting in front.
    Env().server = &counting_server;
    Env().plc_factory = CountingPlcFactory(std::move(Env().plc_factory), monitor);
    ReleasePlcForThisThread();
    WriteSettings();
  }

  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1000s;
  StationMetrics monitor{[this] { return now; }};
  CountingServerFactory counting_server{server, monitor};
};

TEST_F(StationMetricsTest, CountsTheTransfersThatTheStationsStampMadeThroughTheBackends) {
  // Given a station that connects (its full transfer writes both arrays to the PLC) and
  // then gets a new handshake from the PLC, should count two arrays to the PLC, one
  // from it, none for the status code's writes, and age its last transfer from then;
  // a record the PLC lacks, notified later, should count once more.
  size_t index = monitor.Add("M1_StampInspection_3", *stamp, surface);
  InitStation(3);
  monitor.Initialised(index);
  Plc().vars[kHandVsAuf] = Value::Int16(9);
  std::string before = monitor.MetricsText();
  EXPECT_EQ("0", MetricValue(before, "varkelon_transfers_to_plc_total", "M1_StampInspection_3"));
  EXPECT_EQ("0.000",
            MetricValue(before, "varkelon_last_transfer_age_seconds", "M1_StampInspection_3"));
  now += 5s;
  Tick(3);  // start, connect, data step with the full transfer and the one from the PLC
  ASSERT_EQ(1, stamp->InterfaceState.State);
  now += 2s;
  std::string text = monitor.MetricsText();
  EXPECT_EQ("2", MetricValue(text, "varkelon_transfers_to_plc_total", "M1_StampInspection_3"));
  EXPECT_EQ("1", MetricValue(text, "varkelon_transfers_from_plc_total", "M1_StampInspection_3"));
  EXPECT_EQ("2.000",
            MetricValue(text, "varkelon_last_transfer_age_seconds", "M1_StampInspection_3"));
  EXPECT_EQ("3", MetricValue(text, "varkelon_station_status_code", "M1_StampInspection_3"));
  EXPECT_EQ("1", MetricValue(text, "varkelon_station_state", "M1_StampInspection_3"));
  EXPECT_EQ("1", MetricValue(text, "varkelon_station_connected", "M1_StampInspection_3"));
  bool status_written = false;
  for (auto& [name, value] : Plc().writes) status_written = status_written || name == kStatus;
  EXPECT_TRUE(status_written);  // written, and still not a transfer

  server.vars[kDataToPlc] = Counted(5);  // the PLC holds counter 0: it lacks this record
  stamp->Orvi_ObjDataAccess_Notify(kDataToPlc);
  text = monitor.MetricsText();
  EXPECT_EQ("3", MetricValue(text, "varkelon_transfers_to_plc_total", "M1_StampInspection_3"));
  EXPECT_EQ("0.000",
            MetricValue(text, "varkelon_last_transfer_age_seconds", "M1_StampInspection_3"));
}

TEST_F(StationMetricsTest, AgesEachDirectionOnItsOwn) {
  // Given a station whose own records stop reaching the PLC while the PLC's still reach
  // it, the age either way and the age from the PLC should stay young while the age to
  // the PLC grows, on /metrics and on /stations alike.
  size_t index = monitor.Add("M1_StampInspection_3", *stamp, surface);
  InitStation(3);
  monitor.Initialised(index);
  Tick(3);  // connected: the full transfer wrote both arrays to the PLC
  ASSERT_EQ(1, stamp->InterfaceState.State);
  now += 10s;
  Plc().vars[kHandVsAuf] = Value::Int16(9);  // the PLC sends a handshake
  Tick();
  now += 1s;
  const std::string text = monitor.MetricsText();
  const std::string station = "M1_StampInspection_3";
  EXPECT_EQ("11.000", MetricValue(text, "varkelon_last_transfer_to_plc_age_seconds", station));
  EXPECT_EQ("1.000", MetricValue(text, "varkelon_last_transfer_from_plc_age_seconds", station));
  EXPECT_EQ("1.000", MetricValue(text, "varkelon_last_transfer_age_seconds", station));
  const QJsonObject shown = monitor.StationsJson()["stations"].toArray()[0].toObject();
  EXPECT_DOUBLE_EQ(11.0, shown["to_plc_age_seconds"].toDouble());
  EXPECT_DOUBLE_EQ(1.0, shown["from_plc_age_seconds"].toDouble());
}

TEST_F(StationMetricsTest, WritesThatRaiseAreNotCounted) {
  // Given failing writes on either side, the backends' errors should reach the caller
  // and nothing should be counted; the same writes counted once they succeed.
  size_t index = monitor.Add("M1_StampInspection_3", *stamp, surface);
  InitStation(3);
  monitor.Initialised(index);
  auto access = Env().server->CreateDataAccess();
  Plc().fail_write.insert(kDataZs);
  server.fail_write.insert(kHandFromPlc);
  EXPECT_THROW(vk::Plc().WriteVariable(kDataZs, Value::Int16Zeros(50)), RuntimeError);
  EXPECT_THROW(access->SetValueWithTimeout(kHandFromPlc, 3, Value::Int16Zeros(10)), RuntimeError);
  std::string text = monitor.MetricsText();
  EXPECT_EQ("0", MetricValue(text, "varkelon_transfers_to_plc_total", "M1_StampInspection_3"));
  EXPECT_EQ("0", MetricValue(text, "varkelon_transfers_from_plc_total", "M1_StampInspection_3"));

  Plc().fail_write.clear();
  server.fail_write.clear();
  vk::Plc().WriteVariable(kHandZs, Value::Int16Zeros(10));
  vk::Plc().WriteVariable(kDataZsAuf, Value::Int16(1));  // not an array of the transfer
  access->SetValueWithTimeout(kHandFromPlc, 3, Value::Int16Zeros(10));
  access->SetValueWithTimeout("M1_StampInspection_4\\Data_FromPlc", 3, Value::Int16Zeros(50));
  text = monitor.MetricsText();
  EXPECT_EQ("1", MetricValue(text, "varkelon_transfers_to_plc_total", "M1_StampInspection_3"));
  EXPECT_EQ("1", MetricValue(text, "varkelon_transfers_from_plc_total", "M1_StampInspection_3"));
}

TEST_F(StationMetricsTest, CountsErrorLinesShorteningsAndReportsPerStationOrProcess) {
  // Given error lines shown, shortenings of this station's log (one while its Init
  // still writes the banner) and of another file, and two error reports through the
  // host's sink, should count each where it belongs.
  size_t index = monitor.Add("M1_StampInspection_3", *stamp, surface);
  InitStation(3);
  monitor.LogShortened(stamp->InterfaceState.LogfileName);  // during Init, before it is known
  monitor.Initialised(index);
  monitor.ErrorLineShown(index);
  monitor.ErrorLineShown(index);
  monitor.ErrorLineShown(index + 1);  // no such station: ignored
  monitor.LogShortened(stamp->InterfaceState.LogfileName);
  monitor.LogShortened(dir.File("Varkelon-M9_9.log"));
  Env().error_sink_factory = [this] {
    return MakeHostErrorSink([this] { monitor.ErrorReported(); });
  };
  ErrMessage(91, "Object variable not set", "Varkelon", "Varkelon.Timer_Timer");
  ErrMessage(6, "Overflow", "Varkelon", "Varkelon.Timer_Timer");
  std::string text = monitor.MetricsText();
  EXPECT_EQ("2", MetricValue(text, "varkelon_error_lines_total", "M1_StampInspection_3"));
  EXPECT_EQ("2", MetricValue(text, "varkelon_log_shortenings_total", "M1_StampInspection_3"));
  EXPECT_EQ("2", MetricValue(text, "varkelon_error_reports_total"));
  EXPECT_EQ(std::to_string(QtCycleTimer::LateTicks()),
            MetricValue(text, "varkelon_ticks_late_total"));
}

TEST_F(StationMetricsTest, TextFormatHasOneTypedFamilyPerMetricAndEscapedLabels) {
  // Given two stations, one with a name that needs escaping, every metric should come
  // once with HELP and TYPE before its samples, and each sample line should read
  // NAME{station="..."} NUMBER.
  test::FakeSurface other_surface;
  Stamp other(other_surface);
  monitor.Add("M1_StampInspection_3", *stamp, surface);
  monitor.Add("odd \"name\" \\ here", other, other_surface);
  std::string text = monitor.MetricsText();
  static const char* const kFamilies[] = {
      "varkelon_station_status_code gauge",
      "varkelon_station_state gauge",
      "varkelon_station_connected gauge",
      "varkelon_transfers_to_plc_total counter",
      "varkelon_transfers_from_plc_total counter",
      "varkelon_last_transfer_age_seconds gauge",
      "varkelon_last_transfer_to_plc_age_seconds gauge",
      "varkelon_last_transfer_from_plc_age_seconds gauge",
      "varkelon_error_lines_total counter",
      "varkelon_log_shortenings_total counter",
      "varkelon_error_reports_total counter",
      "varkelon_ticks_late_total counter",
  };
  for (const char* family : kFamilies) {
    const std::string type = std::string("# TYPE ") + family + "\n";
    size_t at = text.find(type);
    ASSERT_NE(std::string::npos, at) << family;
    EXPECT_EQ(std::string::npos, text.find(type, at + 1)) << family;
    const std::string name = std::string(family).substr(0, std::string(family).find(' '));
    EXPECT_LT(text.find("# HELP " + name + " "), at) << family;
  }
  EXPECT_NE(std::string::npos,
            text.find("varkelon_station_state{station=\"odd \\\"name\\\" \\\\ here\"} 0\n"));
  size_t samples = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind("#", 0) == 0) continue;
    ++samples;
    size_t space = line.rfind(' ');
    ASSERT_NE(std::string::npos, space) << line;
    EXPECT_NE(std::string::npos, line.substr(space + 1).find_first_of("0123456789")) << line;
    EXPECT_EQ(std::string::npos, line.substr(space + 1).find_first_not_of("0123456789.")) << line;
  }
  EXPECT_EQ(10u * 2 + 2, samples);
}

TEST_F(StationMetricsTest, HealthyOnlyWhenEveryStationHoldsStatusCodeThree) {
  // Given two stations and their status codes, should be healthy only when both have
  // 3, and list every other one with its code and state.
  test::FakeSurface other_surface;
  Stamp other(other_surface);
  monitor.Add("A", *stamp, surface);
  monitor.Add("B", other, other_surface);
  static const struct {
    int16_t a, b;
    bool healthy;
    std::vector<std::string> listed;
  } cases[] = {
      {3, 3, true, {}},
      {3, 2, false, {"B"}},
      {0, 3, false, {"A"}},
      {53, 5, false, {"A", "B"}},
  };
  for (const auto& c : cases) {
    stamp->CurrentValues.StatusCode = c.a;
    other.CurrentValues.StatusCode = c.b;
    other.InterfaceState.State = 4;
    EXPECT_EQ(c.healthy, monitor.Healthy()) << c.a << "/" << c.b;
    QJsonObject health = monitor.HealthJson();
    EXPECT_EQ(c.healthy, health["healthy"].toBool());
    EXPECT_EQ(2, health["stations"].toInt());
    QJsonArray listed = health["not_in_order"].toArray();
    ASSERT_EQ(c.listed.size(), static_cast<size_t>(listed.size())) << c.a << "/" << c.b;
    for (qsizetype i = 0; i < listed.size(); ++i) {
      QJsonObject entry = listed[i].toObject();
      EXPECT_EQ(c.listed[static_cast<size_t>(i)], entry["station"].toString().toStdString());
      EXPECT_EQ(entry["station"].toString() == "A" ? c.a : c.b, entry["status_code"].toInt());
      EXPECT_EQ(entry["station"].toString() == "A" ? 0 : 4, entry["state"].toInt());
    }
  }
}

TEST_F(StationMetricsTest, StationsShowWhatTheSurfaceShowsAndTheRecordsHold) {
  // Given a station's surface with its texts and indicator, should give them as the
  // panel shows them, with the colour by name and as #RRGGBB, the state word once there
  // is one, and the alarms only when there is an alarm list.
  monitor.Add("M1_StampInspection_3", *stamp, surface);
  InitStation(3);
  surface.comm.text = "Connected";
  surface.error.text = "21:22:05 #4: No connection";
  surface.shape.colour = 0x0000C0;  // dark red
  stamp->CurrentValues.StatusCode = 4;
  stamp->InterfaceState.State = 3;
  QJsonObject all = monitor.StationsJson();
  EXPECT_FALSE(all.contains("alarms"));
  QJsonObject s = all["stations"].toArray()[0].toObject();
  EXPECT_EQ("M1_StampInspection_3", s["station"].toString());
  EXPECT_EQ("M1", s["designation"].toString());
  EXPECT_EQ(3, s["number"].toInt());
  EXPECT_EQ(QString::fromStdString(surface.heading.text), s["heading"].toString());
  EXPECT_FALSE(s["heading"].toString().isEmpty());
  EXPECT_EQ("Connected", s["comm_line"].toString());
  EXPECT_EQ("21:22:05 #4: No connection", s["error_line"].toString());
  EXPECT_EQ("dark red", s["indicator"].toString());
  EXPECT_EQ("#C00000", s["indicator_rgb"].toString());
  EXPECT_EQ(4, s["status_code"].toInt());
  EXPECT_EQ(3, s["state"].toInt());
  EXPECT_EQ("", s["state_word"].toString());

  monitor.state_word = [](int16_t code) { return "word " + std::to_string(code); };
  monitor.alarms = [] {
    return QJsonObject{{"alarms", QJsonArray{QJsonObject{{"station", "M1:3"}}}},
                       {"notices", QJsonArray{"PLC not reachable since 21:22:05"}}};
  };
  all = monitor.StationsJson();
  EXPECT_EQ("word 4", all["stations"].toArray()[0].toObject()["state_word"].toString());
  EXPECT_EQ(1, all["alarms"].toArray().size());
  EXPECT_EQ("PLC not reachable since 21:22:05", all["notices"].toArray()[0].toString());
}

}  // namespace
}  // namespace vk::service
