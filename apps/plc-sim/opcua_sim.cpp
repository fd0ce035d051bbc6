/*
 * Runs the simulated PLC program behind an open62541 server, with one variable node per row of the
 * node map. Listen configures the server, adds the nodes and starts it; Run then repeats one
 * cycle: serve the network, take client writes into the program, advance the program, publish
 * changed values. Each node remembers the value last exchanged, which keeps the two directions
 * from echoing each other. All of this happens on the thread that calls Run, so nothing is locked,
 * and Run needs a Listen that succeeded.
 */
#include "opcua_sim.h"

#include <netinet/in.h>
#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/plugin/log.h>
#include <open62541/plugin/pki_default.h>
#include <open62541/server.h>
#include <open62541/server_config_default.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "platform/csv_lines.h"
#include "platform/runtime_error.h"
#include "platform/sim/sim_process.h"
#include "platform/sim/sim_world.h"
#include "platform/station_names.h"

namespace vk::plcsim {

namespace {

using Clock = std::chrono::steady_clock;
// Used twice in Run: as the longest wait for network events and as the shortest step of the
// program.
constexpr int kCycleMs = 10;

void QuietLog(void*, UA_LogLevel level, UA_LogCategory, const char* msg, va_list args) {
  if (level < UA_LOGLEVEL_FATAL) return;
  std::fputs("varkelon-plc-sim: open62541: ", stderr);
  std::vfprintf(stderr, msg, args);
  std::fputc('\n', stderr);
}
// It has no clear function, so cleaning up a server configuration leaves this static object alone.
UA_Logger g_logger = {QuietLog, nullptr, nullptr};

// Drops posted tasks without running them; the simulated world needs some queue to be constructed
// with.
struct NoQueue : TaskQueue {
  void Post(std::function<void()>) override {}
};

// AddNodes and Publish both take the type from here, so a published value has the type its node
// was declared with.
const UA_DataType* TypeOf(opcua::NodeType type) {
  switch (type) {
    case opcua::NodeType::Int16:
      return &UA_TYPES[UA_TYPES_INT16];
    case opcua::NodeType::UInt16:
      return &UA_TYPES[UA_TYPES_UINT16];
    case opcua::NodeType::Int32:
      return &UA_TYPES[UA_TYPES_INT32];
    case opcua::NodeType::UInt32:
      return &UA_TYPES[UA_TYPES_UINT32];
    case opcua::NodeType::Float:
      return &UA_TYPES[UA_TYPES_FLOAT];
    case opcua::NodeType::Double:
      return &UA_TYPES[UA_TYPES_DOUBLE];
  }
  return &UA_TYPES[UA_TYPES_INT16];
}

/// Element `i` of a number variant as a double.
double Number(const UA_Variant& v, size_t i) {
  // Elements lie memSize bytes apart: element 3 of an Int32 array starts at byte 12. The index is
  // not checked, so the caller keeps it below the array's length.
  const void* p = static_cast<const char*>(v.data) + i * v.type->memSize;
  switch (v.type->typeKind) {
    case UA_DATATYPEKIND_INT16:
      return *static_cast<const UA_Int16*>(p);
    case UA_DATATYPEKIND_UINT16:
      return *static_cast<const UA_UInt16*>(p);
    case UA_DATATYPEKIND_INT32:
      return *static_cast<const UA_Int32*>(p);
    case UA_DATATYPEKIND_UINT32:
      return *static_cast<const UA_UInt32*>(p);
    case UA_DATATYPEKIND_FLOAT:
      return *static_cast<const UA_Float*>(p);
    case UA_DATATYPEKIND_DOUBLE:
      return *static_cast<const UA_Double*>(p);
    default:
      return 0;
  }
}

/// Stores `x` as element `i` of `type`, clamped to what it holds.
void Store(void* data, const UA_DataType* type, size_t i, double x) {
  void* p = static_cast<char*>(data) + i * type->memSize;
  // Converting a double outside the integer's range is undefined in C++, so integers are limited
  // first: 40000 into an Int16 is stored as 32767. A NaN becomes the lower limit, since fmax
  // returns its other argument.
  auto clamp = [](double v, double lo, double hi) { return std::fmin(std::fmax(v, lo), hi); };
  switch (type->typeKind) {
    case UA_DATATYPEKIND_INT16:
      *static_cast<UA_Int16*>(p) = static_cast<UA_Int16>(clamp(std::nearbyint(x), -32768, 32767));
      break;
    case UA_DATATYPEKIND_UINT16:
      *static_cast<UA_UInt16*>(p) = static_cast<UA_UInt16>(clamp(std::nearbyint(x), 0, 65535));
      break;
    case UA_DATATYPEKIND_INT32:
      *static_cast<UA_Int32*>(p) =
          static_cast<UA_Int32>(clamp(std::nearbyint(x), -2147483648.0, 2147483647.0));
      break;
    case UA_DATATYPEKIND_UINT32:
      *static_cast<UA_UInt32*>(p) =
          static_cast<UA_UInt32>(clamp(std::nearbyint(x), 0, 4294967295.0));
      break;
    case UA_DATATYPEKIND_FLOAT:
      *static_cast<UA_Float*>(p) = static_cast<UA_Float>(x);
      break;
    default:
      *static_cast<UA_Double*>(p) = x;
      break;
  }
}

bool Bytes(const std::string& path, std::string& out, std::string& error) {
  std::string why;
  if (!ReadWholeFile(path, out, why)) {
    error = "cannot read " + path + ": " + why;
    return false;
  }
  // PEM parsers such as that of Mbed TLS want a closing NUL counted in the length; binary DER data
  // must stay as it is.
  if (out.rfind("-----BEGIN", 0) == 0) out.push_back('\0');
  return true;
}

// Copies nothing: the string has to outlive the view, and the view must not be cleared, as the
// memory belongs to the string.
UA_ByteString View(const std::string& s) {
  UA_ByteString b;
  b.length = s.size();
  b.data = reinterpret_cast<UA_Byte*>(const_cast<char*>(s.data()));
  return b;
}

}  // namespace

// Holds the server, the simulated world and the nodes that join them. Each Node points into
// `rows`, and the server keeps the address of each Node as its context, so neither vector may grow
// or be reordered once AddNodes has run.
struct OpcUaSimulator::Impl {
  struct Node {
    const opcua::NodeRow* row = nullptr;
    UA_NodeId id;
    Value published;         // what the program's value was when it was last put into the node
    bool written = false;    // a client wrote it since the last cycle
    bool own_write = false;  // the program's value is being put into it
  };

  Options options;
  std::vector<opcua::NodeRow> rows;
  // The order of these three members matters: the world is constructed with the queue and the
  // process with the world.
  NoQueue queue;
  sim::SimWorld world{queue};
  sim::SimProcess process{world};
  UA_Server* server = nullptr;
  std::vector<Node> nodes;
  int port = 0;
  std::string password;

  Impl(const Options& o, std::vector<opcua::NodeRow> r) : options(o), rows(std::move(r)) {
    // Waits asked of the world return at once; a real one would stop the loop that also serves the
    // clients.
    world.wait = [](int) {};
    process.stations_run = false;
    process.plc_program_runs = true;
    process.plc_period = options.send_every;
    std::unordered_map<std::string, int> counts;
    for (const opcua::NodeRow& row : rows) counts[row.name] = row.count;
    // The program's arrays take their length from the node map, so both sides agree; a variable
    // the map does not list gets the simulator's default length.
    auto length = [&](const std::string& name, int fallback) {
      auto it = counts.find(name);
      return it == counts.end() ? fallback : it->second;
    };
    for (const stations::StationOption& s : options.stations) {
      StationNames v = StationNames::For(s.designation, s.number);
      process.AddStation(s.designation, s.number, length(v.data_vs, sim::kDataLength),
                         length(v.hand_vs, sim::kHandLength));
    }
  }

  // The server goes first because its nodes still refer to `nodes`. It is null when Listen was not
  // called or failed before making it. The node ids were allocated by parsing and are freed here.
  ~Impl() {
    if (server != nullptr) {
      UA_Server_run_shutdown(server);
      UA_Server_delete(server);
    }
    for (Node& n : nodes) UA_NodeId_clear(&n.id);
  }

  static void OnWrite(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* context,
                      const UA_NumericRange*, const UA_DataValue*) {
    // Only marks the node; Take reads the value after the network turn. Several writes to one node
    // within a turn therefore reach the program as one, the last.
    auto* n = static_cast<Node*>(context);
    if (!n->own_write) n->written = true;
  }

  /// The program's value of `n` into its node, when it changed.
  void Publish(Node& n) {
    // Until the program has this variable, the node keeps the zeros it was created with.
    if (!world.HasPlcVariable(n.row->name)) return;
    Value value = world.PlcValue(n.row->name);
    if (value == n.published) return;
    const UA_DataType* type = TypeOf(n.row->type);
    const size_t count = static_cast<size_t>(n.row->count);
    void* data = UA_Array_new(count, type);
    // Elements the program's value does not have, or that are not numbers, become 0: an array of 2
    // in a node of 4 fills the last two with 0, and a scalar fills just the first.
    for (size_t i = 0; i < count; ++i) {
      double x = 0;
      try {
        if (value.IsArray()) {
          if (static_cast<int>(i) < value.Count()) x = value.NumberAt(static_cast<int>(i));
        } else if (i == 0) {
          x = value.ToDouble();
        }
      } catch (const RuntimeError&) {
      }
      Store(data, type, i, x);
    }
    UA_Variant v;
    UA_Variant_init(&v);
    if (count == 1) {
      UA_Variant_setScalar(&v, data, type);
    } else {
      UA_Variant_setArray(&v, data, count, type);
    }
    // The server calls OnWrite for this write as well; without the flag the program's own value
    // would come back through Take as a client's.
    n.own_write = true;
    UA_Server_writeValue(server, n.id, v);
    n.own_write = false;
    // The variant owns `data` since it was set, and the server has made its own copy, so this is
    // the one place that frees it.
    UA_Variant_clear(&v);
    // Keeps the program's value, not the clamped one in the node; otherwise a value beyond the
    // node's range would be written again each cycle.
    n.published = value;
  }

  /// What a client wrote into `n`, to the PLC program.
  void Take(Node& n) {
    // Cleared before the read, so a read that fails is not tried again until the next client
    // write.
    n.written = false;
    UA_Variant v;
    UA_Variant_init(&v);
    if (UA_Server_readValue(server, n.id, &v) != UA_STATUSCODE_GOOD || v.type == nullptr) return;
    Value value;
    const size_t count = UA_Variant_isScalar(&v) ? 1 : v.arrayLength;
    if (n.row->count == 1) {
      const double x = Number(v, 0);
      value = n.row->type == opcua::NodeType::Int16 ? Value::Int16(static_cast<int16_t>(x))
                                                    : Value::Int32(static_cast<int32_t>(x));
    } else {
      std::vector<int32_t> elements(count);
      for (size_t i = 0; i < count; ++i) elements[i] = static_cast<int32_t>(Number(v, i));
      if (n.row->type == opcua::NodeType::Int16) {
        std::vector<int16_t> shorts(elements.begin(), elements.end());
        value = Value::Int16Array(std::move(shorts));
      } else {
        value = Value::Int32Array(std::move(elements));
      }
    }
    UA_Variant_clear(&v);
    if (options.trace)
      std::printf("write %s = %s\n", n.row->name.c_str(), value.Describe().c_str());
    world.SetPlcValue(n.row->name, value);
    // Read back from the world so that the comparison in Publish sees the form the program holds.
    // The client's value is then not written out again unless the program changes it.
    n.published = world.PlcValue(n.row->name);
  }

  // Nodes are added before startup, so no client sees a half-filled address space. Failures after
  // the server has been made leave it to the destructor.
  bool Listen(std::string& error) {
    if (options.listen_port == 0) {
      // open62541 takes a port to listen on: a free one, found here.
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof a;
      // Binding to port 0 makes the system pick a free port, and getsockname tells which. The
      // socket is closed again so that the server can bind that port itself.
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        if (fd >= 0) ::close(fd);
        error = std::string("cannot find a free port: ") + std::strerror(errno);
        return false;
      }
      port = ntohs(a.sin_port);
      ::close(fd);
    } else {
      port = options.listen_port;
    }
    UA_ServerConfig config;
    // The setup functions build on what the structure already holds, so it starts zeroed. The
    // logger is set before them, or they would install their own.
    std::memset(&config, 0, sizeof config);
    config.logging = &g_logger;
    UA_StatusCode rc;
    if (!options.certificate.empty()) {
      std::string cert, key;
      if (!Bytes(options.certificate, cert, error) || !Bytes(options.private_key, key, error)) {
        return false;
      }
      UA_ByteString c = View(cert), k = View(key);
      rc = UA_ServerConfig_setDefaultWithSecurityPolicies(&config, static_cast<UA_UInt16>(port), &c,
                                                          &k, nullptr, 0, nullptr, 0, nullptr, 0);
      if (rc == UA_STATUSCODE_GOOD) {
        // A simulator: every client certificate is taken.
        config.secureChannelPKI.clear(&config.secureChannelPKI);
        UA_CertificateVerification_AcceptAll(&config.secureChannelPKI);
        // Secure channels and sessions verify certificates separately, so both checks are
        // replaced.
        config.sessionPKI.clear(&config.sessionPKI);
        UA_CertificateVerification_AcceptAll(&config.sessionPKI);
      }
    } else {
      rc = UA_ServerConfig_setMinimal(&config, static_cast<UA_UInt16>(port), nullptr);
    }
    if (rc != UA_STATUSCODE_GOOD) {
      error = std::string("cannot configure the OPC UA server: ") + UA_StatusCode_name(rc);
      UA_ServerConfig_clean(&config);
      return false;
    }
    // The configuration owns its strings: the default is freed before an allocated one takes its
    // place.
    UA_String_clear(&config.applicationDescription.applicationUri);
    config.applicationDescription.applicationUri = UA_STRING_ALLOC("urn:varkelon:plc-sim");
    // Listen where asked, not on every interface.
    UA_Array_delete(config.serverUrls, config.serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    const std::string host = options.listen_host.find(':') != std::string::npos
                                 ? "[" + options.listen_host + "]"
                                 : options.listen_host;
    const std::string url = "opc.tcp://" + host + ":" + std::to_string(port);
    config.serverUrls = UA_String_new();
    *config.serverUrls = UA_STRING_ALLOC(url.c_str());
    config.serverUrlsSize = 1;
    if (!options.user.empty()) {
      std::string text;
      if (!Bytes(options.password_file, text, error)) {
        UA_ServerConfig_clean(&config);
        return false;
      }
      // The password is the first line, ending at a carriage return, line feed or NUL, or the
      // whole text when there is none. The length 3 is needed because a plain C string would end
      // before the NUL.
      password = text.substr(0, text.find_first_of(std::string("\r\n\0", 3)));
      UA_UsernamePasswordLogin login[1] = {{UA_STRING(const_cast<char*>(options.user.c_str())),
                                            UA_STRING(const_cast<char*>(password.c_str()))}};
      config.accessControl.clear(&config.accessControl);
      UA_String policy = config.securityPoliciesSize > 0
                             ? config.securityPolicies[config.securityPoliciesSize - 1].policyUri
                             : UA_STRING_NULL;
      // False turns anonymous sessions away. Without a configured user this block is skipped and
      // the access control of the default setup stays.
      rc = UA_AccessControl_default(&config, false, &policy, 1, login);
      if (rc != UA_STATUSCODE_GOOD) {
        error = std::string("cannot set the login: ") + UA_StatusCode_name(rc);
        UA_ServerConfig_clean(&config);
        return false;
      }
    }
    // The server takes over the contents of `config`, so from here on no error path cleans it.
    server = UA_Server_newWithConfig(&config);
    if (server == nullptr) {
      error = "cannot make the OPC UA server";
      return false;
    }
    if (!AddNodes(error)) return false;
    rc = UA_Server_run_startup(server);
    if (rc != UA_STATUSCODE_GOOD) {
      error = "cannot listen on " + url + ": " + UA_StatusCode_name(rc);
      return false;
    }
    return true;
  }

  bool AddNodes(std::string& error) {
    // All nodes are stored in a first pass and registered in a second, since the server is given
    // their addresses and a growing vector would move them.
    nodes.reserve(rows.size());
    for (const opcua::NodeRow& row : rows) {
      const UA_UInt16 ns = UA_Server_addNamespace(server, row.namespace_uri.c_str());
      Node n;
      n.row = &row;
      UA_NodeId_init(&n.id);
      // The server assigns the namespace index at run time, so the map gives the URI instead:
      // index 2 with the identifier "s=A" makes "ns=2;s=A".
      const std::string text = "ns=" + std::to_string(ns) + ";" + row.identifier;
      if (UA_NodeId_parse(&n.id, UA_STRING(const_cast<char*>(text.c_str()))) !=
          UA_STATUSCODE_GOOD) {
        error = "cannot address the node " + row.identifier + " of " + row.name;
        return false;
      }
      nodes.push_back(std::move(n));
    }
    for (Node& n : nodes) {
      const opcua::NodeRow& row = *n.row;
      const UA_DataType* type = TypeOf(row.type);
      UA_VariableAttributes attr = UA_VariableAttributes_default;
      const size_t count = static_cast<size_t>(row.count);
      // Gives the node a typed value of the right length from the start. The server copies the
      // attributes, so the array is freed right after the call, whether it succeeded or not.
      void* zeros = UA_Array_new(count, type);
      UA_UInt32 dims = static_cast<UA_UInt32>(count);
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
      attr.accessLevel = UA_ACCESSLEVELMASK_READ | UA_ACCESSLEVELMASK_WRITE;
      attr.userAccessLevel = attr.accessLevel;
      // Drops the two characters of the identifier's kind: "s=A" is browsed as "A".
      const std::string browse = row.identifier.substr(2);
      attr.displayName =
          UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>(browse.c_str()));
      UA_StatusCode rc = UA_Server_addVariableNode(
          server, n.id, UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER),
          UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
          UA_QUALIFIEDNAME(n.id.namespaceIndex, const_cast<char*>(browse.c_str())),
          UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, &n, nullptr);
      UA_Array_delete(zeros, count, type);
      if (rc != UA_STATUSCODE_GOOD) {
        error = "cannot add the node " + row.identifier + " of " + row.name + ": " +
                UA_StatusCode_name(rc);
        return false;
      }
      UA_ValueCallback callback = {nullptr, &Impl::OnWrite};
      UA_Server_setVariableNode_valueCallback(server, n.id, callback);
      n.published = Value();
      // With an empty `published`, the program's current value goes into the node before the
      // server starts.
      Publish(n);
    }
    return true;
  }

  // The order within a turn matters: client writes reach the program before it advances, and its
  // results are in the nodes before the network is served again.
  void Run(const std::atomic<bool>& stop) {
    UA_EventLoop* el = UA_Server_getConfig(server)->eventLoop;
    Clock::time_point last = Clock::now();
    while (!stop) {
      // Returns early when there is traffic, so a turn may be shorter than a cycle.
      el->run(el, kCycleMs);
      for (Node& n : nodes) {
        if (n.written) Take(n);
      }
      const Clock::time_point now = Clock::now();
      // Time too short for a step is not lost, as `last` stays put: turns of 4 and 7 ms give no
      // step and then one of 0.011 s. The program gets the time that really passed, so a late turn
      // does not slow it down.
      if (now - last >= std::chrono::milliseconds(kCycleMs)) {
        process.Advance(std::chrono::duration<double>(now - last).count());
        last = now;
      }
      for (Node& n : nodes) Publish(n);
    }
  }
};

OpcUaSimulator::OpcUaSimulator(const Options& options, std::vector<opcua::NodeRow> rows)
    : impl_(std::make_unique<Impl>(options, std::move(rows))) {}

// Defaulted here, where Impl is complete, because unique_ptr needs the whole type to delete it.
OpcUaSimulator::~OpcUaSimulator() = default;

bool OpcUaSimulator::Listen(std::string& error) { return impl_->Listen(error); }

// 0 until Listen has settled the port; with a configured port of 0 this is how the caller learns
// the one chosen.
int OpcUaSimulator::port() const { return impl_->port; }

void OpcUaSimulator::Run(const std::atomic<bool>& stop) { impl_->Run(stop); }

}  // namespace vk::plcsim
