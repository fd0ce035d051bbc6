// End to end on the real protocols, in one run: a station's record published on a
// private mosquitto, varkelon-host (--server mqtt --plc modbus) between the broker and
// a libmodbus server in this bench that timestamps the arrival of the record's
// 50-register write; beside it, on the same broker and server, a minimal bridge written
// here (libmosquitto, the same JSON decode, a libmodbus read of the order counter and
// the write, one thread, a process of its own). Records alternate between the two, one
// in flight: the figures are the time from publication to the write's arrival (median
// and 99th percentile) and the CPU time of each process per record, as ratios of
// Varkelon's to the bridge's.
//   bench_e2e [--quick] [--records N]      (default 10,000 each; quick: 300)
// Exits 1 when a side does not start or loses records.

#include <modbus/modbus.h>
#include <mosquitto.h>
#include <sys/select.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_e2e.h"
#include "bench_mqtt.h"
#include "bench_process.h"
#include "bench_report.h"
#include "platform/modbus/tag_map.h"
#include "platform/mqtt/broker.h"
#include "platform/mqtt/payload.h"
#include "platform/sim/sim_process.h"
#include "runtime/modbus/station_tag_map.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// Where a station's variables lie in the server's registers.
struct Station {
  std::string topic;  // its Data_ToPlc
  // Addresses index the server's registers directly and go unchanged into the bridge's requests.
  // `counter` is the register PlcServer sets as its acknowledgement and the bridge reads before it
  // writes.
  int status = 0, counter = 0, data = 0;
};

// Goes through the rows by name and takes each address as it finds it; a name without a row leaves
// that address at 0.
Station Locate(const std::vector<vk::modbus::TagRow>& rows, int16_t number) {
  const vk::StationNames names = vk::StationNames::For("M1", number);
  Station s;
  s.topic = "varkelon/" + names.station + "/Data_ToPlc";
  for (const vk::modbus::TagRow& row : rows) {
    if (row.name == names.status) s.status = row.address;
    if (row.name == names.data_zsauf) s.counter = row.address;
    if (row.name == names.data_zs) s.data = row.address;
  }
  return s;
}

/// The PLC: a libmodbus TCP server on 127.0.0.1 for any number of clients, holding
/// registers only. A write of a station's Data array is timestamped on arrival and,
/// as a PLC program would, acknowledged in its order counter after the answer.
class PlcServer {
 public:
  // `registers` is a size, so it must lie above the highest address used. At most two stations
  // fit, since last_ and when_ have two entries each, indexed in the order given here.
  PlcServer(int registers, std::vector<Station> stations) : stations_(std::move(stations)) {
    mapping_ = modbus_mapping_new(0, 0, registers, 0);
  }
  // The thread uses both the context and the mapping, so it is joined before either is freed.
  // Serve looks at stop_ after each select, which waits at most 100 ms.
  ~PlcServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (ctx_ != nullptr) modbus_free(ctx_);
    modbus_mapping_free(mapping_);
  }

  // Tries up to five ports, since another process can take a free port before it is bound here.
  // The socket already listens when the thread starts, so clients may connect as soon as this
  // returns true.
  bool Start() {
    for (int attempt = 0; attempt < 5 && listener_ < 0; ++attempt) {
      port_ = vk::test::FreeLoopbackPort();
      if (ctx_ != nullptr) modbus_free(ctx_);
      ctx_ = modbus_new_tcp("127.0.0.1", port_);
      listener_ = modbus_tcp_listen(ctx_, 4);
    }
    if (listener_ < 0) return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  int port() const { return port_; }

  // Takes the lock because Serve changes the registers on its own thread.
  uint16_t Register(int address) {
    std::lock_guard<std::mutex> lock(mutex_);
    return mapping_->tab_registers[address];
  }

  /// Waits for the write of `counter` into station `s`'s Data array; its arrival time.
  bool WaitForWrite(size_t s, int counter, std::chrono::milliseconds limit,
                    Clock::time_point& when) {
    // The predicate is checked before sleeping, so a write that came in before this call is found
    // at once. Only the latest counter per station is kept, which is enough with one record in
    // flight. On a timeout `when` stays as it was.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [&] { return last_[s] == counter; })) return false;
    when = when_[s];
    return true;
  }

 private:
  void Serve() {
    std::vector<int> clients;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    // The header's length is the offset of the function code. Over TCP it is 7: the code is
    // query[7], the start address query[8..9], the register count query[10..11], the byte count
    // query[12] and the first value query[13..14].
    const int header = modbus_get_header_length(ctx_);
    while (!stop_) {
      // select overwrites the set with the ready descriptors, so it is built anew on each pass.
      fd_set read;
      FD_ZERO(&read);
      FD_SET(listener_, &read);
      int top = listener_;
      for (int fd : clients) {
        FD_SET(fd, &read);
        top = std::max(top, fd);
      }
      // 100 ms bounds how long a stop goes unnoticed. The value is set on each pass because
      // Linux's select changes it to the time left.
      timeval wait = {0, 100000};
      if (select(top + 1, &read, nullptr, nullptr, &wait) <= 0) continue;
      // A client accepted here was not in the set given to select, so the loop below passes over
      // it and its first request is read on the next pass.
      if (FD_ISSET(listener_, &read)) {
        int fd = modbus_tcp_accept(ctx_, &listener_);
        if (fd >= 0) clients.push_back(fd);
      }
      // The index moves on only when the client stays: erasing one shifts its successor into the
      // same place.
      for (size_t i = 0; i < clients.size();) {
        const int fd = clients[i];
        if (!FD_ISSET(fd, &read)) {
          ++i;
          continue;
        }
        // One context serves all clients, so it must point at this client's socket before the
        // request is received and answered.
        modbus_set_socket(ctx_, fd);
        const int n = modbus_receive(ctx_, query);
        // A closed connection also ends up here, and the client is dropped.
        if (n < 0) {
          ::close(fd);
          clients.erase(clients.begin() + static_cast<long>(i));
          continue;
        }
        ++i;
        if (n == 0) continue;
        // Taken before the lock and the answer, so neither adds to the measured time.
        const Clock::time_point now = Clock::now();
        int station = -1, first = 0;
        if (query[header] == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
          const int address = (query[header + 1] << 8) | query[header + 2];
          // A write counts as a record only when it starts exactly at a station's Data address;
          // other requests are just answered.
          for (size_t s = 0; s < stations_.size(); ++s) {
            if (stations_[s].data == address) station = static_cast<int>(s);
          }
          // The value is sent high byte first: 0x01 0x2C gives 300. The cast keeps the sign, so
          // 0xFFFF gives -1 and compares equal to the sender's counter.
          first = static_cast<int16_t>((query[header + 6] << 8) | query[header + 7]);
        }
        // Held over the answer too, because modbus_reply stores the written values in the mapping
        // that Register reads.
        std::lock_guard<std::mutex> lock(mutex_);
        modbus_reply(ctx_, query, n, mapping_);
        if (station >= 0) {
          const Station& s = stations_[static_cast<size_t>(station)];
          // Counter, last_ and when_ change under one lock, so a waiter that sees the new counter
          // also reads the time belonging to it.
          mapping_->tab_registers[s.counter] = static_cast<uint16_t>(first);
          last_[static_cast<size_t>(station)] = first;
          when_[static_cast<size_t>(station)] = now;
          arrived_.notify_all();
        }
      }
    }
    // modbus_free does not close sockets, so the thread closes them itself.
    for (int fd : clients) ::close(fd);
    ::close(listener_);
  }

  std::vector<Station> stations_;
  modbus_mapping_t* mapping_ = nullptr;
  modbus_t* ctx_ = nullptr;
  int listener_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards the mapping's registers, last_ and when_.
  std::mutex mutex_;
  std::condition_variable arrived_;
  // -1 until the first write, so a wait for counter 0 does not succeed on an untouched station.
  int last_[2] = {-1, -1};
  Clock::time_point when_[2];
};

// ---- The bridge: a process of its own, one thread ----

struct Bridge {
  modbus_t* plc = nullptr;
  int counter = 0, data = 0;
  uint16_t registers[vk::sim::kDataLength] = {};

  // Runs inside mosquitto_loop_forever on the only thread, so it needs no lock, and the next
  // message waits until both Modbus requests are done. `self` is the pointer given to
  // mosquitto_new.
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* b = static_cast<Bridge*>(self);
    vk::mqtt::Decoded decoded = vk::mqtt::DecodeArray(std::string_view(
        static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen)));
    if (!decoded.ok() || decoded.value.Count() < vk::sim::kDataLength) return;
    uint16_t held = 0;
    // The server's registers start at zero, so a record with counter 0 is taken as already held.
    // If the read fails, the record is dropped without a retry.
    if (modbus_read_registers(b->plc, b->counter, 1, &held) != 1) return;
    const auto first = static_cast<uint16_t>(static_cast<int16_t>(decoded.value.NumberAt(0)));
    if (held == first) return;  // the PLC holds it already
    for (int i = 0; i < vk::sim::kDataLength; ++i) {
      // Going through int16_t keeps the bits of negative numbers: -1 becomes 65535.
      b->registers[i] = static_cast<uint16_t>(static_cast<int16_t>(decoded.value.NumberAt(i)));
    }
    // A single request starting at the Data address, which is what Serve recognises as a record.
    modbus_write_registers(b->plc, b->data, vk::sim::kDataLength, b->registers);
  }
};

// Connects to the PLC before subscribing, so the first message already finds a working connection.
// Returns 1 when either connection fails.
int RunBridge(int broker_port, int plc_port, const std::string& topic, int counter, int data) {
  mosquitto_lib_init();
  Bridge bridge;
  bridge.counter = counter;
  bridge.data = data;
  bridge.plc = modbus_new_tcp("127.0.0.1", plc_port);
  // Zero seconds and 500,000 microseconds: half a second for each answer.
  modbus_set_response_timeout(bridge.plc, 0, 500000);
  if (modbus_connect(bridge.plc) != 0) return 1;
  mosquitto* m = mosquitto_new("bench-bridge", true, &bridge);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_message_callback_set(m, Bridge::OnMessage);
  if (mosquitto_connect(m, "127.0.0.1", broker_port, 30) != MOSQ_ERR_SUCCESS) return 1;
  mosquitto_subscribe(m, nullptr, topic.c_str(), 1);
  mosquitto_loop_forever(m, -1, 1);  // until SIGTERM ends the process
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int records = 10000;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The program starts itself in this form as the bridge. The five values are broker port, PLC
    // port, topic, counter address and data address; with fewer, the usage line follows.
    if (a == "--bridge" && i + 5 < argc) {
      return RunBridge(std::atoi(argv[i + 1]), std::atoi(argv[i + 2]), argv[i + 3],
                       std::atoi(argv[i + 4]), std::atoi(argv[i + 5]));
    } else if (a == "--quick") {
      quick = true;
      records = 300;
    } else if (a == "--records" && i + 1 < argc) {
      // At least 10, also for text that is not a number, which atoi turns into 0. Of --quick and
      // --records, the later one sets the count.
      records = std::max(10, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--records N]\n", argv[0]);
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  mosquitto_lib_init();
  // Resolves to the binary's real path, so varkelon-host is found beside it from any working
  // directory.
  const fs::path self = fs::canonical("/proc/self/exe");
  const std::string host_program = (self.parent_path() / "varkelon-host").string();
  vk::test::TempDir dir;

  std::vector<vk::modbus::TagRow> rows;
  std::string error;
  if (!vk::runtime::StationTagMap({{"M1", 1, 0}, {"M1", 2, 0}}, rows, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // host reads it.
  std::ofstream(dir.File("tags.csv")) << vk::modbus::FormatTagMap(rows);
  int registers = 0;
  // One past the last register in use: a row at address 100 with 50 registers needs 150.
  for (const auto& row : rows) registers = std::max(registers, row.address + row.count);
  const Station stations[2] = {Locate(rows, 1), Locate(rows, 2)};
  // Index 0 is M1:1 for the host, 1 is M1:2 for the bridge. PlcServer gets the stations in the
  // same order, so one index serves both. With a station each, neither side's writes can be taken
  // for the other's.
  vk::bench::E2eSide sides[2] = {{"varkelon-host", stations[0].topic, {}, 0, 0, 0},
                                 {"bridge", stations[1].topic, {}, 0, 0, 0}};
  PlcServer plc(registers, {stations[0], stations[1]});
  vk::test::Broker broker;
  if (!plc.Start() || !broker.Start()) {
    std::fprintf(stderr, "cannot start the PLC server or mosquitto\n%s", broker.Log().c_str());
    return 1;
  }

  vk::bench::MqttClient station(broker.port(), "bench-e2e-station");
  // Retained, so the host receives them when it subscribes later.
  vk::bench::PublishFirstRecords(station);

  vk::test::WriteFile(
      dir.File("host.ini"),
      "[General]\nLogfilePath=" + dir.path.string() +
          "\n[Backends]\nServer=mqtt\nPlc=modbus\n[Mqtt]\nHost=127.0.0.1\nPort=" + broker.Port() +
          "\n[Modbus]\nHost=127.0.0.1\nPort=" + std::to_string(plc.port()) +
          "\nTagMap=" + dir.File("tags.csv") + "\n");
  // Declared after the broker and the server, so on each later return both programs are killed
  // before those two go.
  vk::bench::Program host(host_program, {"--settings", dir.File("host.ini"), "--station", "M1:1"},
                          dir.File("host.out"), dir.File("host.err"));
  vk::bench::Program bridge(
      self.string(),
      {"--bridge", broker.Port(), std::to_string(plc.port()), stations[1].topic,
       std::to_string(stations[1].counter), std::to_string(stations[1].data)},
      dir.File("bridge.out"), dir.File("bridge.err"));
  // A host that has ended also stops the wait, rather than using up the 20 s; the check below then
  // tells the two cases apart.
  if (!vk::bench::WaitFor([&] { return plc.Register(stations[0].status) == 3 || !host.Alive(); },
                          std::chrono::seconds(20))) {
    std::fprintf(stderr, "varkelon-host did not come in order\n%s", host.Err().c_str());
    return 1;
  }
  if (!host.Alive() || !bridge.Alive()) {
    std::fprintf(stderr, "a side ended: %s%s", host.Err().c_str(), bridge.Err().c_str());
    return 1;
  }

  std::printf(
      "%d records each, alternating, one in flight (host and bridge on one broker and "
      "one libmodbus server)\n",
      records);
  vk::bench::RunAlternating(
      sides, station,
      [&](size_t index, int counter, std::chrono::milliseconds limit, Clock::time_point& when) {
        return plc.WaitForWrite(index, counter, limit, when);
      },
      [&] { return plc.Register(stations[1].counter) != 0; }, records, host.pid(), bridge.pid());
  // Comes after the run has read the CPU times, since CpuSeconds gives 0 for a process that is
  // gone.
  const bool ended_cleanly = host.Stop(std::chrono::seconds(20));
  bridge.Kill();

  // PrintSides stands first so that the table appears even when the host did not end cleanly.
  const bool ok = vk::bench::PrintSides(sides) && ended_cleanly;
  if (!ended_cleanly) std::printf("varkelon-host did not end cleanly\n%s", host.Err().c_str());
  using vk::bench::Percentile;
  // Without a reference the ratio is NAN, which Goal counts as missed. 180 us against 200 us gives
  // 0.90 and meets the bound of 1.0.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : NAN; };
  const double p50[2] = {Percentile(sides[0].us, 0.5), Percentile(sides[1].us, 0.5)};
  const double p99[2] = {Percentile(sides[0].us, 0.99), Percentile(sides[1].us, 0.99)};
  const double cpu[2] = {vk::bench::CpuPerRecord(sides[0]), vk::bench::CpuPerRecord(sides[1])};
  char detail[160];
  // The buffer can be reused for each figure because Goal has printed its text by the time it
  // returns.
  std::snprintf(detail, sizeof detail,
                "publish to PLC write, median %.0f us vs the bridge's %.0f us", p50[0], p50[1]);
  vk::bench::Goal("e2e-p50-ratio", ratio(p50[0], p50[1]), 1.0, 2, "x", detail);
  std::snprintf(detail, sizeof detail, "99th percentile %.0f us vs the bridge's %.0f us", p99[0],
                p99[1]);
  vk::bench::Goal("e2e-p99-ratio", ratio(p99[0], p99[1]), 1.0, 2, "x", detail);
  std::snprintf(detail, sizeof detail, "CPU per record %.1f us vs the bridge's %.1f us",
                cpu[0] * 1e6, cpu[1] * 1e6);
  vk::bench::Goal("e2e-cpu-ratio", ratio(cpu[0], cpu[1]), 1.0, 2, "x", detail);
  (void)quick;
  // A missed goal does not change the exit status; lost records, a side without measurements or an
  // unclean end do.
  return ok ? 0 : 1;
}
