// End to end with the PLC on OPC UA, in one run: a station's record published on a
// private mosquitto, varkelon-host (--server mqtt --plc opcua) between the broker and an
// open62541 server in this bench that timestamps the arrival of the record's write into
// the station's DataToPlc node (and acknowledges it in DataToPlcAck, as a PLC program
// would); beside it, on the same broker and server, a minimal bridge written here
// (libmosquitto, the same JSON decode, an open62541 Read of the order counter and the
// Write of the array, one thread, a process of its own). Records alternate between the
// two, one in flight: the figures are the time from publication to the write's arrival
// (median) and the CPU time of each process per record, as ratios of Varkelon's to the
// bridge's.
//   bench_opcua_e2e [--quick] [--records N]      (default 10,000 each; quick: 300)
// Exits 1 when a side does not start or loses records.

#include <mosquitto.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "platform/mqtt/broker.h"
#include "platform/mqtt/payload.h"
#include "platform/sim/sim_process.h"
#include "runtime/opcua/station_node_map.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Swallows each library message. The server's and the bridge client's configs get it while still
// zeroed, before the defaults are filled in, so the library keeps it instead of installing its own
// console logger.
void Quiet(void*, UA_LogLevel, UA_LogCategory, const char*, va_list) {}
UA_Logger g_quiet = {Quiet, nullptr, nullptr};

/// The nodes of station M1:`number` in the generated map.
struct Station {
  std::string topic;              // its Data_ToPlc
  std::string status, data, ack;  // node identifiers
};

// The identifiers keep their "s=" prefix because Start compares them with the node map's rows as
// they stand and Node only puts the namespace in front. Of(1) gives the topic
// "varkelon/M1_StampInspection_1/Data_ToPlc" and the status node "s=Varkelon.M1_1.Status".
Station Of(int16_t number) {
  const std::string prefix = "s=Varkelon.M1_" + std::to_string(number) + ".";
  return {"varkelon/M1_StampInspection_" + std::to_string(number) + "/Data_ToPlc",
          prefix + "Status", prefix + "DataToPlc", prefix + "DataToPlcAck"};
}

// Namespace 2 with "s=Varkelon.M1_1.Status" parses as "ns=2;s=Varkelon.M1_1.Status". UA_STRING
// only wraps the buffer of `text`, but the parsed id owns its own copy of the name, so a caller
// that makes ids repeatedly has to clear each with UA_NodeId_clear.
UA_NodeId Node(UA_UInt16 ns, const std::string& identifier) {
  UA_NodeId id;
  const std::string text = "ns=" + std::to_string(ns) + ";" + identifier;
  UA_NodeId_parse(&id, UA_STRING(const_cast<char*>(text.c_str())));
  return id;
}

/// The PLC: an open62541 server on 127.0.0.1 in a thread of its own, serving the map's
/// nodes. A write of a station's DataToPlc is timestamped on arrival and acknowledged in
/// its DataToPlcAck right after, as a PLC program would.
class PlcServer {
 public:
  PlcServer(const std::vector<vk::opcua::NodeRow>& rows, std::vector<Station> stations)
      : rows_(rows), stations_(std::move(stations)) {}
  // The thread is joined before the shutdown because Serve uses server_ until it sees stop_.
  // server_ is still null if Start gave up before creating it.
  ~PlcServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (server_ != nullptr) {
      UA_Server_run_shutdown(server_);
      UA_Server_delete(server_);
    }
  }

  // Builds the whole address space first and starts the thread last, so ns_, the nodes and the
  // slots are complete before Serve or a client can reach them. False means that the configuration
  // or the startup failed.
  bool Start() {
    port_ = vk::test::FreeLoopbackPort();
    UA_ServerConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = &g_quiet;
    if (UA_ServerConfig_setMinimal(&config, static_cast<UA_UInt16>(port_), nullptr) !=
        UA_STATUSCODE_GOOD) {
      return false;
    }
    // The default URL is replaced so that the server listens on loopback only. The config owns
    // this array, so the old one is freed and the new one allocated with the library's own
    // functions.
    UA_Array_delete(config.serverUrls, config.serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    config.serverUrls = UA_String_new();
    *config.serverUrls = UA_STRING_ALLOC(("opc.tcp://127.0.0.1:" + std::to_string(port_)).c_str());
    config.serverUrlsSize = 1;
    // The server takes over the contents of the config, which is why the local one is not cleared
    // afterwards.
    server_ = UA_Server_newWithConfig(&config);
    ns_ = UA_Server_addNamespace(server_, vk::runtime::kDefaultNamespace);
    for (const vk::opcua::NodeRow& row : rows_) {
      const UA_DataType* type = row.type == vk::opcua::NodeType::UInt16 ? &UA_TYPES[UA_TYPES_UINT16]
                                                                        : &UA_TYPES[UA_TYPES_INT16];
      UA_VariableAttributes attr = UA_VariableAttributes_default;
      const size_t count = static_cast<size_t>(row.count);
      // UA_Array_new returns zeroed memory, so each node starts at 0. Adding the node copies the
      // attributes, which lets this buffer be deleted below and lets `dims` be a local.
      void* zeros = UA_Array_new(count, type);
      UA_UInt32 dims = static_cast<UA_UInt32>(count);
      // A row of one element becomes a scalar, a longer one a one-dimensional array of fixed
      // length. Value rank and dimensions have to agree with the initial value for the node to be
      // consistent.
      if (count == 1) {
        UA_Variant_setScalar(&attr.value, zeros, type);
        attr.valueRank = UA_VALUERANK_SCALAR;
      } else {
        UA_Variant_setArray(&attr.value, zeros, count, type);
        attr.valueRank = UA_VALUERANK_ONE_DIMENSION;
        attr.arrayDimensions = &dims;
        attr.arrayDimensionsSize = 1;
      }
      attr.dataType = type->typeId;
      attr.accessLevel = attr.userAccessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
      UA_NodeId id = Node(ns_, row.identifier);
      // Stays -1 for each node that is not a station's DataToPlc; only those nodes get a slot as
      // context and the write callback.
      int station = -1;
      for (size_t s = 0; s < stations_.size(); ++s) {
        if (stations_[s].data == row.identifier) station = static_cast<int>(s);
      }
      // Drops the "s=", so the browse name reads "Varkelon.M1_1.Status".
      const std::string browse = row.identifier.substr(2);
      UA_Server_addVariableNode(server_, id, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
                                UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                UA_QUALIFIEDNAME(ns_, const_cast<char*>(browse.c_str())),
                                UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr,
                                station >= 0 ? &slots_[station] : nullptr, nullptr);
      UA_Array_delete(zeros, count, type);
      if (station >= 0) {
        slots_[station].server = this;
        slots_[station].index = station;
        // The first member is the read hook, left empty; only writes are observed.
        UA_ValueCallback callback = {nullptr, &PlcServer::OnWrite};
        UA_Server_setVariableNode_valueCallback(server_, id, callback);
      }
      UA_NodeId_clear(&id);
    }
    if (UA_Server_run_startup(server_) != UA_STATUSCODE_GOOD) return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  int port() const { return port_; }
  std::string endpoint() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

  // Gives 0 when the node cannot be read or is not an Int16, so a caller cannot tell that from a
  // stored 0. main therefore waits for values other than 0: a status of 3 and a nonzero
  // acknowledgement.
  int16_t Value(const std::string& identifier) {
    UA_NodeId id = Node(ns_, identifier);
    UA_Variant v;
    UA_Variant_init(&v);
    int16_t out = 0;
    if (UA_Server_readValue(server_, id, &v) == UA_STATUSCODE_GOOD &&
        v.type == &UA_TYPES[UA_TYPES_INT16]) {
      out = *static_cast<UA_Int16*>(v.data);
    }
    UA_Variant_clear(&v);
    UA_NodeId_clear(&id);
    return out;
  }

  /// Waits for the write of `counter` into station `s`'s Data array; its arrival time.
  bool WaitForWrite(size_t s, int counter, std::chrono::milliseconds limit,
                    Clock::time_point& when) {
    std::unique_lock<std::mutex> lock(mutex_);
    // last_ keeps its value, so a write that arrived before this call satisfies it at once. The
    // test is for equality, not for "at least", which is enough with one record in flight. On a
    // timeout `when` is left untouched.
    if (!arrived_.wait_for(lock, limit, [&] { return last_[s] == counter; })) return false;
    when = when_[s];
    return true;
  }

 private:
  // Lets the static OnWrite find its server and station again through the node's context pointer.
  // The nodes hold the addresses of these slots, so the server object must stay where it is.
  struct Slot {
    PlcServer* server = nullptr;
    int index = 0;
  };

  static void OnWrite(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context,
                      const UA_NumericRange*, const UA_DataValue* value) {
    // Taken before anything else, so that neither the checks nor a wait for the mutex counts as
    // latency.
    const Clock::time_point now = Clock::now();
    auto* slot = static_cast<Slot*>(context);
    // A scalar has an array length of 0 and is ignored here too; the type check makes the cast to
    // Int16 below valid.
    if (slot == nullptr || value == nullptr || !value->hasValue || value->value.arrayLength == 0 ||
        value->value.type != &UA_TYPES[UA_TYPES_INT16]) {
      return;
    }
    const int16_t first = static_cast<const UA_Int16*>(value->value.data)[0];
    PlcServer& p = *slot->server;
    std::lock_guard<std::mutex> lock(p.mutex_);
    p.last_[slot->index] = first;
    p.when_[slot->index] = now;
    // Queued rather than written here: Serve writes the acknowledgement once the event loop's turn
    // has returned.
    p.acks_.push_back({slot->index, first});
    p.arrived_.notify_all();
  }

  void Serve() {
    UA_EventLoop* el = UA_Server_getConfig(server_)->eventLoop;
    while (!stop_) {
      // Waits at most 1 ms for network events, which bounds how late stop_ is noticed.
      el->run(el, 1);
      std::vector<std::pair<int, int16_t>> acks;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping the queue out keeps the lock short and leaves mutex_ free during the server
        // writes below.
        acks.swap(acks_);
      }
      for (const auto& [station, counter] : acks) {
        UA_NodeId id = Node(ns_, stations_[static_cast<size_t>(station)].ack);
        UA_Int16 value = counter;
        UA_Variant v;
        // The variant only points at the local `value`, so it must not be cleared.
        UA_Variant_setScalar(&v, &value, &UA_TYPES[UA_TYPES_INT16]);
        UA_Server_writeValue(server_, id, v);
        UA_NodeId_clear(&id);
      }
    }
  }

  std::vector<vk::opcua::NodeRow> rows_;
  std::vector<Station> stations_;
  UA_Server* server_ = nullptr;
  UA_UInt16 ns_ = 0;
  int port_ = 0;
  // One slot per entry of stations_, as in last_ and when_; more than two stations would run past
  // these arrays.
  Slot slots_[2];
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards last_, when_ and acks_, which the server thread and the waiting main thread share.
  std::mutex mutex_;
  std::condition_variable arrived_;
  // -1 until the station's first write.
  int last_[2] = {-1, -1};
  Clock::time_point when_[2];
  std::vector<std::pair<int, int16_t>> acks_;
};

// ---- The bridge: a process of its own, one thread ----

struct Bridge {
  UA_Client* plc = nullptr;
  UA_NodeId counter, data;
  // Sized once and reused for each record. The explicit constructor call asks for kDataLength
  // zeros; braces around the number would make a vector of one element.
  std::vector<UA_Int16> values = std::vector<UA_Int16>(vk::sim::kDataLength);

  // Runs inside mosquitto_loop on the bridge's only thread, so it can use the OPC UA client
  // without a lock. A record that does not decode, or has fewer than kDataLength elements, is
  // dropped.
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* b = static_cast<Bridge*>(self);
    vk::mqtt::Decoded decoded = vk::mqtt::DecodeArray(std::string_view(
        static_cast<const char*>(message->payload), static_cast<size_t>(message->payloadlen)));
    if (!decoded.ok() || decoded.value.Count() < vk::sim::kDataLength) return;
    UA_Variant held;
    UA_Variant_init(&held);
    // `counter` is the station's DataToPlcAck node, as main passes it. At QoS 1 the broker may
    // deliver a record twice, and this read keeps an acknowledged one from being written again.
    if (UA_Client_readValueAttribute(b->plc, b->counter, &held) != UA_STATUSCODE_GOOD ||
        held.type != &UA_TYPES[UA_TYPES_INT16]) {
      UA_Variant_clear(&held);
      return;
    }
    const auto first = static_cast<UA_Int16>(decoded.value.NumberAt(0));
    // Compared before the clear, which frees the memory that held.data points to.
    const bool holds = *static_cast<UA_Int16*>(held.data) == first;
    UA_Variant_clear(&held);
    if (holds) return;  // the PLC holds it already
    for (int i = 0; i < vk::sim::kDataLength; ++i) {
      b->values[static_cast<size_t>(i)] = static_cast<UA_Int16>(decoded.value.NumberAt(i));
    }
    UA_Variant v;
    // Borrows the vector's memory; clearing this variant would free storage that the vector owns.
    UA_Variant_setArray(&v, b->values.data(), b->values.size(), &UA_TYPES[UA_TYPES_INT16]);
    UA_Client_writeValueAttribute(b->plc, b->data, &v);
  }
};

// Returns 1 when either connection fails and otherwise loops until the process is ended from
// outside.
int RunBridge(int broker_port, const std::string& endpoint, const std::string& topic,
              const std::string& counter, const std::string& data) {
  mosquitto_lib_init();
  Bridge bridge;
  UA_ClientConfig config;
  std::memset(&config, 0, sizeof config);
  config.logging = &g_quiet;
  UA_ClientConfig_setDefault(&config);
  // In milliseconds: a service call without an answer holds up the single thread, and with it the
  // MQTT loop, for about this long.
  config.timeout = 500;
  bridge.plc = UA_Client_newWithConfig(&config);
  if (UA_Client_connect(bridge.plc, endpoint.c_str()) != UA_STATUSCODE_GOOD) return 1;
  UA_UInt16 ns = 0;
  UA_String uri = UA_STRING(const_cast<char*>(vk::runtime::kDefaultNamespace));
  // The namespace index is the server's to assign, so it is looked up by URI.
  UA_Client_NamespaceGetIndex(bridge.plc, &uri, &ns);
  bridge.counter = Node(ns, counter);
  bridge.data = Node(ns, data);
  mosquitto* m = mosquitto_new("bench-opcua-bridge", true, &bridge);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_message_callback_set(m, Bridge::OnMessage);
  if (mosquitto_connect(m, "127.0.0.1", broker_port, 30) != MOSQ_ERR_SUCCESS) return 1;
  mosquitto_subscribe(m, nullptr, topic.c_str(), 1);
  for (;;) {  // until SIGTERM ends the process
    // The 20 ms are an upper limit: the call returns as soon as the socket has data, so an
    // arriving record does not wait them out.
    mosquitto_loop(m, 20, 1);
    UA_Client_run_iterate(bridge.plc, 0);  // the session's own upkeep
  }
}

}  // namespace

int main(int argc, char** argv) {
  int records = 10000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The bench starts itself again with this option to run the bridge as its own process. With
    // fewer than five arguments after it, the usage text is printed instead.
    if (a == "--bridge" && i + 5 < argc) {
      return RunBridge(std::atoi(argv[i + 1]), argv[i + 2], argv[i + 3], argv[i + 4], argv[i + 5]);
    } else if (a == "--quick") {
      records = 300;
    } else if (a == "--records" && i + 1 < argc) {
      // At least 10 records: "--records 3" runs 10, and so does text that is not a number.
      records = std::max(10, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--records N]\n", argv[0]);
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  mosquitto_lib_init();
  const fs::path self = fs::canonical("/proc/self/exe");
  const std::string host_program = (self.parent_path() / "varkelon-host").string();
  vk::test::TempDir dir;

  // The server builds its nodes from these rows and the host reads the same rows from nodes.csv,
  // so both agree on the identifiers.
  const std::vector<vk::opcua::NodeRow> rows =
      vk::runtime::StationNodeMap({{"M1", 1, 0}, {"M1", 2, 0}});
  std::ofstream(dir.File("nodes.csv")) << vk::opcua::FormatNodeMap(rows);
  const Station stations[2] = {Of(1), Of(2)};
  // Index 0 is the host and 1 the bridge, in the same order as `stations` and the server's slots;
  // WaitForWrite depends on that match.
  vk::bench::E2eSide sides[2] = {{"varkelon-host", stations[0].topic, {}, 0, 0, 0},
                                 {"bridge", stations[1].topic, {}, 0, 0, 0}};
  // Declared before the two programs, so it is destroyed after them.
  PlcServer plc(rows, {stations[0], stations[1]});
  vk::test::Broker broker;
  if (!plc.Start() || !broker.Start()) {
    std::fprintf(stderr, "cannot start the OPC UA server or mosquitto\n%s", broker.Log().c_str());
    return 1;
  }

  vk::bench::MqttClient station(broker.port(), "bench-opcua-station");
  vk::bench::PublishFirstRecords(station);

  vk::test::WriteFile(
      dir.File("host.ini"),
      "[General]\nLogfilePath=" + dir.path.string() +
          "\n[Backends]\nServer=mqtt\nPlc=opcua\n[Mqtt]\nHost=127.0.0.1\nPort=" + broker.Port() +
          "\n[OpcUa]\nEndpoint=" + plc.endpoint() + "\nNodeMap=" + dir.File("nodes.csv") + "\n");
  vk::bench::Program host(host_program, {"--settings", dir.File("host.ini"), "--station", "M1:1"},
                          dir.File("host.out"), dir.File("host.err"));
  // The order is that of RunBridge's parameters; the acknowledgement node goes in as the order
  // counter.
  vk::bench::Program bridge(self.string(),
                            {"--bridge", broker.Port(), plc.endpoint(), stations[1].topic,
                             stations[1].ack, stations[1].data},
                            dir.File("bridge.out"), dir.File("bridge.err"));
  // Also stops waiting when the host has exited, so a failed start does not cost the full 20 s;
  // the check after it catches that case.
  if (!vk::bench::WaitFor([&] { return plc.Value(stations[0].status) == 3 || !host.Alive(); },
                          std::chrono::seconds(20))) {
    std::fprintf(stderr, "varkelon-host did not come in order\n%s", host.Err().c_str());
    return 1;
  }
  if (!host.Alive() || !bridge.Alive()) {
    std::fprintf(stderr, "a side ended: %s%s", host.Err().c_str(), bridge.Err().c_str());
    return 1;
  }

  std::printf(
      "%d records each, alternating, one in flight (host and bridge on one broker and one "
      "open62541 server)\n",
      records);
  vk::bench::RunAlternating(
      sides, station,
      [&](size_t index, int counter, std::chrono::milliseconds limit, Clock::time_point& when) {
        return plc.WaitForWrite(index, counter, limit, when);
      },
      [&] { return plc.Value(stations[1].ack) != 0; }, records, host.pid(), bridge.pid());
  // The host has to end by itself within the limit, and that counts towards the exit status. The
  // bridge's loop has no end, so it is killed.
  const bool ended_cleanly = host.Stop(std::chrono::seconds(20));
  bridge.Kill();

  // PrintSides stands first so that the figures are printed even when the host did not end
  // cleanly.
  const bool ok = vk::bench::PrintSides(sides) && ended_cleanly;
  if (!ended_cleanly) std::printf("varkelon-host did not end cleanly\n%s", host.Err().c_str());
  using vk::bench::Percentile;
  // 900 us against 1000 us gives 0.90, below the goal of 1.0, meaning the host was faster. A
  // bridge figure of 0 gives NAN instead of a division by zero.
  auto ratio = [](double a, double b) { return b > 0 ? a / b : NAN; };
  const double p50[2] = {Percentile(sides[0].us, 0.5), Percentile(sides[1].us, 0.5)};
  const double cpu[2] = {vk::bench::CpuPerRecord(sides[0]), vk::bench::CpuPerRecord(sides[1])};
  char detail[160];
  std::snprintf(detail, sizeof detail,
                "publish to PLC write on OPC UA, median %.0f us vs the open62541 bridge's %.0f us",
                p50[0], p50[1]);
  vk::bench::Goal("opcua-e2e-p50-ratio", ratio(p50[0], p50[1]), 1.0, 2, "x", detail);
  // CpuPerRecord is in seconds: 0.00012 prints as 120.0 us.
  std::snprintf(detail, sizeof detail, "CPU per record %.1f us vs the open62541 bridge's %.1f us",
                cpu[0] * 1e6, cpu[1] * 1e6);
  vk::bench::Goal("opcua-e2e-cpu-ratio", ratio(cpu[0], cpu[1]), 1.0, 2, "x", detail);
  // Lost records or an unclean end decide the exit status; the ratios do not.
  return ok ? 0 : 1;
}
