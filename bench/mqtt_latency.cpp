// The time from a station's publication of a record to its write into the PLC,
// through the broker, the MQTT backend, the UI thread's queue, a Stamp's notification
// and transfer and the simulated PLC; beside the raw publish-to-subscriber time of
// libmosquitto on the same broker, with the same payload and QoS. A plain harness
// that starts its own broker (make bench):
//   bench_mqtt_latency [--quick] [records]   (default 2000; quick: 200 and 20 processes)
// The goal mqtt-side-ratio: the median publish-to-PLC-write time at most 1.10 times
// the raw median.
//
// The publisher is a libmosquitto client as mosquitto_pub is, one record at a time
// (the next goes once the last has arrived), so every figure is one record's way; the
// raw records and the Stamp's alternate.
// A last pair of lines repeats a shorter run with a mosquitto_pub process per record,
// whose times include starting the process.

#include <mosquitto.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_mqtt.h"
#include "bench_report.h"
#include "control/stamp.h"
#include "platform/environment.h"
#include "platform/language/languages.h"
#include "platform/mqtt/broker.h"
#include "platform/qt/core/headless_surface.h"
#include "platform/sim/sim_process.h"
#include "runtime/qt/exchange_runtime.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;

const std::string kStation = "M1_StampInspection_1";
const std::string kTopic = "varkelon/" + kStation + "/Data_ToPlc";

std::string Record(int counter) {
  std::string r = "[" + std::to_string(counter);
  for (int i = 1; i < 50; ++i) r += "," + std::to_string(i);
  return r + "]";
}

int16_t Next(int16_t c) { return vk::sim::NextCounter(c); }

struct Summary {
  double median, p99, mean, max;
};

Summary Summarise(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
  };
  return {at(0.5), at(0.99), sum / us.size(), us.back()};
}

void Print(const char* what, size_t n, const Summary& s) {
  std::printf("%-44s n=%5zu  median %8.1f us  p99 %8.1f us  mean %8.1f us  max %8.1f us\n", what, n,
              s.median, s.p99, s.mean, s.max);
}

using Client = vk::bench::MqttClient;

/// mosquitto_pub as a process: the time includes its start.
void MosquittoPub(int port, const std::string& topic, const std::string& payload) {
  std::string p = std::to_string(port);
  std::vector<std::string> args = {"/usr/bin/mosquitto_pub",
                                   "-h",
                                   "127.0.0.1",
                                   "-p",
                                   p,
                                   "-q",
                                   "1",
                                   "-r",
                                   "-t",
                                   topic,
                                   "-m",
                                   payload};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0) {
    waitpid(pid, nullptr, 0);
  }
}

/// The raw path: publisher -> broker -> subscriber callback.
struct Raw {
  std::mutex mutex;
  std::condition_variable arrived;
  Clock::time_point when;
  int counter = -1;

  static void OnMessage(mosquitto*, void* self, const mosquitto_message* msg) {
    auto* raw = static_cast<Raw*>(self);
    Clock::time_point now = Clock::now();
    int c = std::atoi(static_cast<const char*>(msg->payload) + 1);
    std::lock_guard<std::mutex> lock(raw->mutex);
    raw->when = now;
    raw->counter = c;
    raw->arrived.notify_all();
  }

  /// Publishes one record (by `pub`, or a mosquitto_pub process) and returns the
  /// microseconds until the subscriber had it; negative when it was lost.
  double One(int port, Client& pub, int16_t c, bool process) {
    Clock::time_point sent = Clock::now();
    if (process) {
      MosquittoPub(port, "bench/raw", Record(c));
    } else {
      pub.Publish("bench/raw", Record(c));
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (!arrived.wait_for(lock, std::chrono::seconds(2), [&] { return counter == c; })) return -1;
    return Micros(when - sent).count();
  }
};

}  // namespace

int main(int argc, char** argv) {
  const vk::bench::QuickCount args = vk::bench::ParseQuickCount(argc, argv, 2000, 200, 1);
  const int records = args.count;
  const bool quick = args.quick;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int qargc = 1;
  QCoreApplication app(qargc, argv);
  vk::test::Broker broker;
  if (!broker.Start()) {
    std::fprintf(stderr, "cannot start mosquitto\n%s", broker.Log().c_str());
    return 1;
  }
  std::printf(
      "broker: mosquitto on 127.0.0.1:%d (set_tcp_nodelay true), QoS 1, 50-element records\n",
      broker.port());

  // The raw pair of clients and the Stamp share the broker; their records alternate,
  // so both see the same machine.
  Raw raw;
  Client raw_sub(broker.port(), "bench-raw-sub", &raw);
  mosquitto_message_callback_set(raw_sub.m, Raw::OnMessage);
  mosquitto_subscribe(raw_sub.m, nullptr, "bench/raw", 1);
  Client raw_pub(broker.port(), "bench-raw-pub");

  vk::test::TempDir dir;
  vk::test::FakeModule module;
  module.folder = dir.path.string();
  vk::Env().module = &module;
  vk::test::WriteFile(
      dir.File("DI_Varkelon.ini"),
      "[General]\r\nLogfilePath=" + dir.path.string() +
          "\r\nTimerTimeOut=3\r\nTimerTestConnection=1\r\n[Backends]\r\nServer=mqtt\r\n"
          "[Mqtt]\r\nHost=127.0.0.1\r\nPort=" +
          broker.Port() + "\r\n");
  auto runtime = std::make_unique<vk::runtime::ExchangeRuntime>();
  std::string error;
  if (!runtime->SelectBackends("", "", error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  runtime->AddStation({"M1", 1, 0});
  runtime->StartProcess(100);
  vk::StationNames names = vk::StationNames::For("M1", 1);
  Clock::time_point written;
  int written_counter = -1;
  runtime->world().on_plc_write = [&](const std::string& name, const vk::Value& value) {
    if (name != names.data_zs) return;
    written = Clock::now();
    written_counter = static_cast<int>(value.NumberAt(0));
  };

  Client station(broker.port(), "bench-station");
  station.Publish("varkelon/" + kStation + "/Status", "1");
  station.Publish("varkelon/" + kStation + "/Data_FromPlc", Record(0));
  station.Publish("varkelon/" + kStation + "/Handshake_FromPlc", "[0,0,0,0,0,0,0,0,0,0]");
  station.Publish("varkelon/" + kStation + "/Handshake_ToPlc", "[0,0,0,0,0,0,0,0,0,0]");
  station.Publish(kTopic, Record(0));

  vk::SharedLanguageSelector language(runtime->languages());
  vk::HeadlessSurface surface(language);
  auto stamp = std::make_unique<vk::Stamp>(surface);
  int16_t number = 1, machine = 0;
  std::string designation = "M1";
  stamp->Init(number, machine, designation);

  auto run_until = [&](auto done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline) {
      QTimer wake;
      wake.setSingleShot(true);
      wake.start(5);
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return done();
  };
  auto status = [&] {
    vk::Value v = runtime->world().PlcValue(names.status);
    return v.IsNumeric() ? v.ToDouble() : -1;
  };
  if (!run_until([&] { return status() == 3; }, std::chrono::seconds(15))) {
    std::fprintf(stderr, "the station did not come in order (status %g)\n", status());
    return 1;
  }
  auto stamp_one = [&](int16_t c, bool process) {
    Clock::time_point sent = Clock::now();
    if (process) {
      MosquittoPub(broker.port(), kTopic, Record(c));
    } else {
      station.Publish(kTopic, Record(c));
    }
    if (!run_until([&] { return written_counter == c; }, std::chrono::seconds(2))) return -1.0;
    return Micros(written - sent).count();
  };
  auto measure = [&](int n, bool process, std::vector<double>& raw_us,
                     std::vector<double>& stamp_us) {
    int16_t c = 0;
    for (int i = 0; i < n; ++i) {
      c = Next(c);
      double r = raw.One(broker.port(), raw_pub, c, process);
      double v = stamp_one(c, process);
      if (r >= 0) raw_us.push_back(r);
      if (v >= 0) stamp_us.push_back(v);
    }
  };
  std::vector<double> raw_us, stamp_us;
  measure(records, false, raw_us, stamp_us);
  if (raw_us.empty() || stamp_us.empty()) {
    std::fprintf(stderr, "every record was lost\n");
    return 1;
  }
  Summary r = Summarise(raw_us), v = Summarise(stamp_us);
  Print("raw libmosquitto publish -> subscriber", raw_us.size(), r);
  Print("publish -> PLC write (Stamp on MQTT backend)", stamp_us.size(), v);
  std::printf("ratio (Stamp / raw): median %.2f  p99 %.2f\n", v.median / r.median, v.p99 / r.p99);
  char detail[160];
  std::snprintf(detail, sizeof detail,
                "publish to PLC write in the simulation, median %.0f us vs raw publish to "
                "subscriber %.0f us",
                v.median, r.median);
  vk::bench::Goal("mqtt-side-ratio", v.median / r.median, 1.10, 2, "x", detail);

  std::vector<double> raw_proc, stamp_proc;
  measure(std::min(records, quick ? 20 : 200), true, raw_proc, stamp_proc);
  if (!raw_proc.empty() && !stamp_proc.empty()) {
    Print("mosquitto_pub process -> subscriber", raw_proc.size(), Summarise(raw_proc));
    Print("mosquitto_pub process -> PLC write", stamp_proc.size(), Summarise(stamp_proc));
  }

  bool terminate = true;
  stamp->Terminate(terminate);
  stamp.reset();
  runtime.reset();
  return 0;
}
