/*
 * Turns the command line into checked options and answers Modbus TCP requests from a simulated PLC
 * program, all in one thread. The constructor groups the tag rows into register blocks by unit and
 * table. Listen opens the socket, and Run then loops: it polls, advances the program, reads
 * requests into a queue for each connection and answers those that are due. The program's world
 * holds the values, and the libmodbus registers are a working copy of them. Rows that a request
 * touches are therefore published into the registers before the reply, and written rows are taken
 * back into the world after it.
 */
#include "plc_sim.h"

#include <modbus/modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/modbus/registers.h"
#include "platform/runtime_error.h"
#include "platform/sim/sim_process.h"
#include "platform/sim/sim_world.h"
#include "platform/text.h"
#include "program/command_line.h"

namespace vk::plcsim {

namespace {

using modbus::Table;
using modbus::TagRow;

// Accepts a decimal number only if it fills the whole text: "12x" stops before the end and a value
// too large for int sets ec, so both give nullopt, as does empty text. Both bounds are inclusive.
std::optional<int> Whole(const std::string& text, int low, int high) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value < low ||
      value > high) {
    return std::nullopt;
  }
  return value;
}

/// "HOST:PORT", the host possibly in brackets (an IPv6 address).
bool ParseListen(const std::string& text, Options& o, std::string& error) {
  // Splitting at the last colon leaves the colons of an IPv6 address in the host: "[::1]:502"
  // gives "[::1]" and 502, and the brackets are then stripped. Text without a colon yields an
  // empty host and fails below.
  size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::optional<int> port =
      colon == std::string::npos ? std::nullopt : Whole(text.substr(colon + 1), 0, 65535);
  if (host.empty() || !port) {
    error = "option --listen takes HOST:PORT (a port from 0 to 65535, 0 for a free one), not " +
            Quoted(text);
    return false;
  }
  // Options are touched only once both parts are valid. listen_given lets ParseCommandLine tell a
  // chosen port from the default.
  o.listen_host = host;
  o.listen_port = *port;
  o.listen_given = true;
  return true;
}

/// The options of varkelon-plc-sim, their actions filling `o`.
program::OptionTable PlcSimTable(Options& o) {
  // Shared by --data-length and --hand-length, which differ in their lower bound and target field.
  // It holds `o` by reference, as the other actions do, so the Options object must outlive the
  // table.
  auto length = [&o](const std::string& name, const std::string& value, std::string& error) {
    const bool data = name == "--data-length";
    const int low = data ? stations::kMinDataLength : stations::kMinHandLength;
    std::optional<int> count = Whole(value, low, stations::kMaxArrayLength);
    if (!count) {
      error = "option " + name + " takes " + std::to_string(low) + " to " +
              std::to_string(stations::kMaxArrayLength) + " elements, not " + Quoted(value);
      return false;
    }
    (data ? o.data_length : o.hand_length) = *count;
    return true;
  };
  return {
      {"--listen", "HOST:PORT",
       "the address to serve (default 127.0.0.1:502; port 0\ntakes a free one, printed at the "
       "start)",
       false,
       [&o](const std::string& value, std::string& error) { return ParseListen(value, o, error); }},
      {"--delay-ms", "MS",
       "answer every request this long after it came\n(default 0); each connection answers one "
       "request\nat a time, the connections side by side",
       false,
       [&o](const std::string& value, std::string& error) {
         std::optional<int> ms = Whole(value, 0, 60000);
         if (!ms) {
           error = "option --delay-ms takes milliseconds from 0 to 60000, not " + Quoted(value);
           return false;
         }
         o.delay_ms = *ms;
         return true;
       }},
      {"--in-flight", "N",
       "serve up to N requests of a connection at once\n(default 1), each its delay after its "
       "service began;\nthe answers in the order the requests came",
       false,
       [&o](const std::string& value, std::string& error) {
         // The lower bound of 1 matters to Run, which uses in_flight - 1 as an index, and it keeps
         // the request at the front of a queue always in service.
         std::optional<int> n = Whole(value, 1, 1000);
         if (!n) {
           error = "option --in-flight takes 1 to 1000 requests, not " + Quoted(value);
           return false;
         }
         o.in_flight = *n;
         return true;
       }},
      {"--send-every", "SECONDS", "the PLC program sends its own arrays this often\n(default 4)",
       false,
       [&o](const std::string& value, std::string& error) {
         char* end = nullptr;
         double s = std::strtod(value.c_str(), &end);
         // The end pointer rejects trailing text such as "4s". The isfinite test is needed for
         // "nan", which would pass both range comparisons because each of them is false for it.
         if (value.empty() || end != value.c_str() + value.size() || !std::isfinite(s) || s < 0.1 ||
             s > 3600) {
           error = "option --send-every takes seconds from 0.1 to 3600, not " + Quoted(value);
           return false;
         }
         o.send_every = s;
         return true;
       }},
      {"--opcua", nullptr,
       "serve OPC UA (open62541) in place of Modbus TCP, on\n127.0.0.1:4840 unless --listen says "
       "otherwise",
       false, program::SetsFlag(o.opcua)},
      {"--node-map", "FILE",
       "with --opcua: the nodes to serve (default: the map that\nvarkelon-host --write-node-map "
       "writes for the stations)",
       false, program::KeepsValue(o.node_map)},
      {"--certificate", "FILE",
       "with --opcua: the server's certificate (DER or PEM); with\n--private-key it offers Sign "
       "and SignAndEncrypt as well",
       false, program::KeepsValue(o.certificate)},
      {"--private-key", "FILE", "with --opcua: the server certificate's private key", false,
       program::KeepsValue(o.private_key)},
      {"--user", "USER",
       "with --opcua: sessions need this user and the password\nof --password-file (first line)",
       false, program::KeepsValue(o.user)},
      {"--password-file", "FILE", nullptr, false, program::KeepsValue(o.password_file)},
      {"--tag-map", "FILE",
       "the registers to serve (default: the map that\nvarkelon-host --write-tag-map writes for "
       "the stations)",
       false, program::KeepsValue(o.tag_map)},
      {"--data-length", "N",
       "the generated map's array lengths (default 50 and 10),\nheartbeat and a pair's owner "
       "register, as varkelon-host\n--write-tag-map takes them",
       false,
       [length](const std::string& value, std::string& error) {
         return length("--data-length", value, error);
       },
       "--data-length N, --hand-length N, --heartbeat, --pair"},
      {"--hand-length", "N", nullptr, false,
       [length](const std::string& value, std::string& error) {
         return length("--hand-length", value, error);
       }},
      {"--heartbeat", nullptr, nullptr, false, program::SetsFlag(o.heartbeat)},
      {"--pair", nullptr, nullptr, false, program::SetsFlag(o.pair)},
      {"--station", "DESIGNATION:NUMBER[:MACHINE]",
       "a station the PLC program runs for (repeatable)", true,
       [&o](const std::string& value, std::string& error) {
         stations::StationOption s;
         if (!stations::ParseStation(value, s, error)) return false;
         o.stations.push_back(std::move(s));
         return true;
       }},
      {"--panel", "FILE", "the stations of a panel file", true,
       [&o](const std::string& value, std::string& error) {
         return stations::ReadPanelFile(value, o.stations, error);
       }},
      {"--trace", nullptr, "print every variable a client writes", false,
       program::SetsFlag(o.trace)},
      // Asking for the usage twice asks for nothing else.
      {"--help", nullptr, "print this text", true, program::SetsFlag(o.help)},
  };
}

}  // namespace

// Parses into a local Options and then checks the combinations, which a single option's action
// cannot do because the options may come in either order. `out` is assigned only on success, so a
// failed call leaves it as it was.
bool ParseCommandLine(const std::vector<std::string>& args, Options& out, std::string& error) {
  Options o;
  std::set<std::string> given;
  if (!program::ParseOptions(args, PlcSimTable(o), error, &given)) return false;
  // Asks which options were given instead of comparing values, since a length has a default:
  // giving the default length explicitly still conflicts with --tag-map.
  if (!o.tag_map.empty() && (given.count("--heartbeat") || given.count("--data-length") ||
                             given.count("--hand-length") || given.count("--pair"))) {
    error =
        "options --data-length, --hand-length, --heartbeat and --pair shape the generated map; "
        "--tag-map serves a map as it is";
    return false;
  }
  if (o.opcua) {
    if (!o.tag_map.empty() || given.count("--delay-ms")) {
      error = "options --tag-map and --delay-ms serve Modbus TCP; --opcua takes --node-map";
      return false;
    }
    // True when exactly one of the two is empty; both or neither pass.
    if (o.certificate.empty() != o.private_key.empty()) {
      error = "options --certificate and --private-key go together";
      return false;
    }
    if (o.user.empty() != o.password_file.empty()) {
      error = "options --user and --password-file go together";
      return false;
    }
    if (!o.node_map.empty() && (given.count("--heartbeat") || given.count("--data-length") ||
                                given.count("--hand-length") || given.count("--pair"))) {
      error =
          "options --data-length, --hand-length, --heartbeat and --pair shape the generated "
          "map; --node-map serves a map as it is";
      return false;
    }
    // Only the port changes for OPC UA, the default host stays. With --listen the port given there
    // is kept, even if it is 502.
    if (!o.listen_given) o.listen_port = 4840;
  } else {
    for (const char* option :
         {"--node-map", "--certificate", "--private-key", "--user", "--password-file"}) {
      if (given.count(option)) {
        error = "option " + std::string(option) + " needs --opcua";
        return false;
      }
    }
  }
  // The key is designation and number alone, so two entries that differ in the machine still count
  // as the same station. The check covers whatever ended up in o.stations, whether it came from
  // --station or --panel.
  std::set<std::pair<std::string, int16_t>> seen;
  for (const stations::StationOption& s : o.stations) {
    if (!seen.insert({s.designation, s.number}).second) {
      error = "station " + s.designation + ":" + std::to_string(s.number) + " is given twice";
      return false;
    }
  }
  out = std::move(o);
  return true;
}

// The option texts come from the same table that ParseCommandLine uses, so a new option appears in
// both. The local Options merely gives the table's actions something to refer to.
std::string UsageText(const std::string& program) {
  Options unused;
  return "Usage: " + program +
         " [options]\n"
         "A PLC on Modbus TCP (or, with --opcua, on OPC UA) for Varkelon: serves a tag\n"
         "map's registers (a node map's nodes) and runs the simulated PLC program (it\n"
         "acknowledges each station's arrays into their counters and sends arrays of\n"
         "its own).\n"
         "\n" +
         program::OptionsUsage(PlcSimTable(unused), 22) +
         "\n"
         "Without stations it runs for M1:1 and M1:2, as the hosts' demonstration does.\n"
         "SIGINT and SIGTERM end it.\n";
}

namespace {

// The simulation posts server notifications to its subscribers; here it has none.
struct NoQueue : TaskQueue {
  void Post(std::function<void()>) override {}
};

/// The rows of one unit's table, by address (they do not overlap).
struct Space {
  // Pointers into Impl::rows, so that vector must not grow or be reordered once they are set.
  std::vector<const TagRow*> rows;
  // Half open: rows at 100 with 2 registers and at 110 with 4 give first 100 and end 114. The gap
  // from 102 to 109 is part of the mapping too, though no row covers it. Both stay 0 without rows,
  // which makes an empty block.
  int first = 0, end = 0;  // the registers served
};

// One Modbus unit id with its two register tables. The mapping is allocated in Impl's constructor
// and freed in its destructor.
struct Unit {
  Space holding, input;
  modbus_mapping_t* mapping = nullptr;
};

/// The registers a request reads or writes.
struct Range {
  // The default, with a count of 0 at register 0, matches no row, so Answer can pass an unused
  // range to ForRows without a special case.
  Table table = Table::Holding;
  int first = 0, count = 0;
};

// Modbus sends the high byte first: 0x01 0xF4 gives 500. The caller must make sure that two bytes
// are there.
int Word(const uint8_t* p) { return (p[0] << 8) | p[1]; }

// Also bounds the poll in Run, so `stop` is looked at again after at most about this long when the
// connections are idle.
constexpr int kCycleMs = 10;

using Clock = std::chrono::steady_clock;

}  // namespace

struct PlcSimulator::Impl {
  Options options;
  std::vector<TagRow> rows;
  // Members are initialised in the order of declaration: the queue has to exist before the world
  // built on it, and the world before the process.
  NoQueue queue;
  sim::SimWorld world{queue};
  sim::SimProcess process{world};
  std::map<int, Unit> units;
  modbus_t* ctx = nullptr;
  int listen_fd = -1;
  int port = 0;
  struct Client;
  // Client is still incomplete here, which std::vector allows for a member as long as the type is
  // completed before the vector is used.
  std::vector<Client> clients;

  Impl(const Options& o, std::vector<TagRow> r) : options(o), rows(std::move(r)) {
    world.wait = [](int) {};  // nothing here is delayed through the world
    process.stations_run = false;
    process.plc_program_runs = true;
    process.plc_period = options.send_every;
    // The program's records as long as the map's arrays.
    std::unordered_map<std::string, int> counts;
    // Collects array lengths by row name, so that each station's records below can match the map.
    // A station whose names are not in the map gets the simulator's default lengths.
    for (const TagRow& row : rows) counts[row.name] = row.count;
    auto length = [&](const std::string& name, int fallback) {
      auto it = counts.find(name);
      return it == counts.end() ? fallback : it->second;
    };
    for (const stations::StationOption& s : options.stations) {
      StationNames v = StationNames::For(s.designation, s.number);
      process.AddStation(s.designation, s.number, length(v.data_vs, sim::kDataLength),
                         length(v.hand_vs, sim::kHandLength));
    }
    for (const TagRow& row : rows) {
      // Indexing with operator[] creates the unit on its first row, so units holds exactly the
      // unit ids that occur in the map.
      Space& space = row.table == Table::Holding ? units[row.unit].holding : units[row.unit].input;
      space.rows.push_back(&row);
    }
    for (auto& [id, unit] : units) {
      for (Space* space : {&unit.holding, &unit.input}) {
        // Sorting serves two users: the first row gives the block's start, and ForRows does a
        // binary search over the rows.
        std::sort(space->rows.begin(), space->rows.end(),
                  [](const TagRow* a, const TagRow* b) { return a->address < b->address; });
        if (space->rows.empty()) continue;
        space->first = space->rows.front()->address;
        for (const TagRow* row : space->rows) {
          space->end = std::max(space->end, row->address + row->Registers());
        }
      }
      // The four zeros mean no coils and no discrete inputs. Each register table starts at its
      // lowest row address, so a map that starts at 40000 does not allocate the registers below
      // it.
      unit.mapping = modbus_mapping_new_start_address(
          0, 0, 0, 0, static_cast<unsigned>(unit.holding.first),
          static_cast<unsigned>(unit.holding.end - unit.holding.first),
          static_cast<unsigned>(unit.input.first),
          static_cast<unsigned>(unit.input.end - unit.input.first));
      // Must follow the mapping's creation, since Publish writes into it. Rows unknown to the
      // program keep their initial registers.
      for (Space* space : {&unit.holding, &unit.input}) {
        for (const TagRow* row : space->rows) Publish(unit, *row);
      }
    }
    ctx = modbus_new_tcp("127.0.0.1", 502);  // only for its protocol: it never connects
  }

  // The sockets are closed here because modbus_free releases the context without closing the
  // socket last set on it.
  ~Impl() {
    for (const Client& c : clients) close(c.fd);
    if (listen_fd >= 0) close(listen_fd);
    if (ctx != nullptr) modbus_free(ctx);
    for (auto& [id, unit] : units) {
      if (unit.mapping != nullptr) modbus_mapping_free(unit.mapping);
    }
  }

  // Converts an address into an index in the mapping's array: with a block starting at 100, the
  // row at 104 begins at index 4. The row must belong to this unit, or the pointer leaves the
  // array.
  uint16_t* Registers(Unit& unit, const TagRow& row) {
    if (row.table == Table::Holding) {
      return unit.mapping->tab_registers + (row.address - unit.holding.first);
    }
    return unit.mapping->tab_input_registers + (row.address - unit.input.first);
  }

  /// The PLC program's value of `row` into its registers.
  void Publish(Unit& unit, const TagRow& row) {
    // A row without a program variable is skipped, so its registers keep what a client last wrote.
    if (!world.HasPlcVariable(row.name)) return;
    try {
      std::vector<uint16_t> registers = modbus::EncodeValue(row, world.PlcValue(row.name));
      std::copy(registers.begin(), registers.end(), Registers(unit, row));
    } catch (const RuntimeError&) {
      // A value the row's type cannot hold keeps the registers as they were.
    }
  }

  /// What a client wrote into `row`'s registers, to the PLC program.
  void Take(Unit& unit, const TagRow& row) {
    // Decodes the whole row, not just the registers written, so Answer has to publish the row
    // before the write is applied.
    Value value = modbus::DecodeRegisters(row, Registers(unit, row));
    if (options.trace) std::printf("write %s = %s\n", row.name.c_str(), value.Describe().c_str());
    world.SetPlcValue(row.name, value);
  }

  template <class F>
  void ForRows(Unit& unit, const Range& range, F f) {
    // Visits the rows that overlap the range, even partly. The search skips rows that end at or
    // before its start, and the loop stops at the first row beginning past its end. For rows
    // 10-11, 12-15 and 20, a range of 8 registers from 13 (13 to 20) skips the first and visits
    // the other two.
    Space& space = range.table == Table::Holding ? unit.holding : unit.input;
    auto it = std::partition_point(space.rows.begin(), space.rows.end(), [&](const TagRow* r) {
      return r->address + r->Registers() <= range.first;
    });
    for (; it != space.rows.end() && (*it)->address < range.first + range.count; ++it) f(**it);
  }

  // Resolves the host and binds the first address found; further results are not tried. It has to
  // succeed before Run, which accepts connections on listen_fd.
  bool Listen(std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string where = options.listen_host + ":" + std::to_string(options.listen_port);
    int rc = getaddrinfo(options.listen_host.c_str(), std::to_string(options.listen_port).c_str(),
                         &hints, &list);
    if (rc != 0) {
      error = "cannot listen on " + where + ": " + gai_strerror(rc);
      return false;
    }
    int fd = socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
    int enable = 1;
    // The chain stops at the first call that fails, so errno belongs to that call. SO_REUSEADDR
    // lets a restarted simulator bind again while old connections linger in TIME_WAIT.
    bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable) == 0 &&
              bind(fd, list->ai_addr, list->ai_addrlen) == 0 && listen(fd, 16) == 0;
    // Saved at once, because freeaddrinfo and close may change errno before the message is built.
    int e = errno;
    freeaddrinfo(list);
    if (!ok) {
      if (fd >= 0) close(fd);
      error = "cannot listen on " + where + ": " + std::strerror(e);
      if (e == EACCES && options.listen_port < 1024) {
        error += " (ports below 1024 need root; try --listen " + options.listen_host + ":1502)";
      }
      return false;
    }
    // Asks the socket for its address, since with port 0 the system chose the port at bind. The
    // family decides which structure holds it.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // Set last, so a failed Listen has closed its own socket and leaves none for the destructor.
    listen_fd = fd;
    return true;
  }

  /// A whole request waiting for its answer, due once its service has begun (the
  /// first `in_flight` of a connection's are served).
  struct Query {
    std::vector<uint8_t> frame;
    // Stays at the clock's epoch while the request waits for service. That value is not acted on,
    // because Run looks at the due time of the front request alone, and its service has begun.
    Clock::time_point due{};
  };

  /// A client's connection: the bytes of a request not yet whole, and the whole
  /// requests waiting for their answer, in the order they came.
  struct Client {
    // Closing is left to Run and ~Impl. Client has no destructor that closes it, so the vector may
    // move its elements freely.
    int fd = -1;
    std::vector<uint8_t> in;
    std::deque<Query> queries;
  };

  Clock::time_point ServedFromNow() const {
    return Clock::now() + std::chrono::milliseconds(options.delay_ms);
  }

  void Accept() {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept is dropped; if a connection is still pending, the next poll reports it
    // again.
    if (fd < 0) return;
    int enable = 1;
    // Sends short answers at once instead of letting TCP hold them back to merge them, which would
    // add to the configured delay.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &enable, sizeof enable);
    clients.push_back({fd, {}, {}});
  }

  /// Reads what the client sent; false when it is gone or sent no Modbus TCP.
  bool Receive(Client& c) {
    uint8_t buffer[4096];
    // One read per wake-up is enough: poll reports the socket again while bytes remain.
    // MSG_DONTWAIT keeps a wake-up without data from blocking the other connections.
    ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.in.insert(c.in.end(), buffer, buffer + n);
    size_t used = 0;
    // Seven bytes are the Modbus TCP header up to and including the unit id. One read may hold
    // several requests or part of one, so the loop takes out the whole ones and leaves the rest in
    // c.in.
    while (c.in.size() - used >= 7) {
      // The length field counts the bytes after itself, from the unit id on. A read request has 6,
      // hence a frame of 6 + 6 = 12 bytes. Below 2 there is no function code, and 254 gives the
      // protocol's largest frame of 260. After a wrong length the next frame cannot be found, so
      // the connection is given up.
      const int length = Word(c.in.data() + used + 4);
      if (length < 2 || length > 254) return false;
      const size_t frame = 6 + static_cast<size_t>(length);
      if (c.in.size() - used < frame) break;
      Query q;
      q.frame.assign(c.in.begin() + static_cast<std::ptrdiff_t>(used),
                     c.in.begin() + static_cast<std::ptrdiff_t>(used + frame));
      // The size is taken before the push: with in_flight 2, the first two requests start their
      // delay now, and a third waits until Run has answered one.
      if (c.queries.size() < static_cast<size_t>(options.in_flight)) q.due = ServedFromNow();
      c.queries.push_back(std::move(q));
      used += frame;
    }
    c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(used));
    return true;
  }

  /// Answers one whole request on `fd`; false when the answer cannot be sent.
  bool Answer(int fd, std::vector<uint8_t>& query) {
    // The one context serves every client, so it is pointed at this client's socket before each
    // reply.
    modbus_set_socket(ctx, fd);
    const int length = static_cast<int>(query.size());
    auto unit = units.find(query[6]);
    if (unit == units.end()) {
      // An exception is still an answer: the connection stays open unless sending it fails.
      return modbus_reply_exception(ctx, query.data(), MODBUS_EXCEPTION_GATEWAY_TARGET) >= 0;
    }
    Range read, write;
    // The function code follows the 7-byte header. With a 2-byte address and a 2-byte count or
    // value that makes 12 bytes, the least the cases below read.
    const uint8_t* pdu = query.data() + 7;
    const bool whole = query.size() >= 12;
    switch (whole ? pdu[0] : 0) {
      case MODBUS_FC_READ_HOLDING_REGISTERS:
        read = {Table::Holding, Word(pdu + 1), Word(pdu + 3)};
        break;
      case MODBUS_FC_READ_INPUT_REGISTERS:
        read = {Table::Input, Word(pdu + 1), Word(pdu + 3)};
        break;
      case MODBUS_FC_WRITE_SINGLE_REGISTER:
      case MODBUS_FC_MASK_WRITE_REGISTER:
        // A mask write combines its masks with the register's present content, so it too relies on
        // the row being published first.
        write = {Table::Holding, Word(pdu + 1), 1};
        break;
      case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        write = {Table::Holding, Word(pdu + 1), Word(pdu + 3)};
        break;
      case MODBUS_FC_WRITE_AND_READ_REGISTERS:
        // This request carries two addresses and two counts after the function code, 9 bytes in
        // all, hence 7 + 9 = 16.
        if (query.size() >= 16) {
          read = {Table::Holding, Word(pdu + 1), Word(pdu + 3)};
          write = {Table::Holding, Word(pdu + 5), Word(pdu + 7)};
        }
        break;
      default:
        break;
    }
    // Fresh from the program before the answer, also around a partial write.
    for (const Range& r : {read, write}) {
      // If a client writes just register 12 of a row spanning 10 to 13, this fills all four, the
      // reply replaces 12, and Take then decodes the new 12 with current neighbours. Without it,
      // old registers would overwrite the program's newer values.
      ForRows(unit->second, r, [&](const TagRow& row) { Publish(unit->second, row); });
    }
    if (modbus_reply(ctx, query.data(), length, unit->second.mapping) < 0) return false;
    // Has to come after modbus_reply, which is what stores the written registers. The client may
    // see its confirmation first, but in this single thread no other request is answered before
    // the program has the value.
    ForRows(unit->second, write, [&](const TagRow& row) { Take(unit->second, row); });
    return true;
  }

  // Each round polls, advances the program, accepts, receives, answers and finally drops lost
  // connections. Removal comes last because the earlier steps rely on the positions in `clients`.
  void Run(const std::atomic<bool>& stop) {
    Clock::time_point last = Clock::now();
    while (!stop) {
      Clock::time_point now = Clock::now();
      // Wake for the program's next cycle or the next answer due, whichever is first.
      Clock::time_point wake = last + std::chrono::milliseconds(kCycleMs);
      std::vector<pollfd> fds;
      fds.push_back({listen_fd, POLLIN, 0});
      for (const Client& c : clients) {
        fds.push_back({c.fd, POLLIN, 0});
        if (!c.queries.empty()) wake = std::min(wake, c.queries.front().due);
      }
      // A due time already past gives a negative wait, which poll would take as no timeout at all,
      // so it is raised to 0. Fractions of a millisecond are cut off, so the last part of a wait
      // is spent in polls that return at once.
      int wait = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()));
      int ready = poll(fds.data(), fds.size(), wait);
      // The program runs in a cycle of its own, as a PLC's does, however often
      // requests come.
      now = Clock::now();
      if (now - last >= std::chrono::milliseconds(kCycleMs)) {
        // Passes the time really elapsed: after a round of 25 ms the program advances once by
        // 0.025 s, so its clock keeps up without extra cycles.
        process.Advance(std::chrono::duration<double>(now - last).count());
        last = now;
      }
      if (ready > 0 && (fds[0].revents & POLLIN)) Accept();
      std::vector<int> gone;
      // fds[i] belongs to clients[i - 1], with the listening socket at 0. A client just accepted
      // sits at the end of `clients` and has no entry in fds, so it is first read in the next
      // round.
      for (size_t i = 1; ready > 0 && i < fds.size(); ++i) {
        if (fds[i].revents != 0 && !Receive(clients[i - 1])) gone.push_back(fds[i].fd);
      }
      // Each connection answers its requests in order, each its delay after its service
      // began; the connections side by side.
      for (Client& c : clients) {
        // Only the front is checked, which keeps the answers in order. Without a delay, a request
        // that begins service here is due at once, so the loop can empty the queue in one round.
        while (!stop && !c.queries.empty() && c.queries.front().due <= Clock::now()) {
          if (!Answer(c.fd, c.queries.front().frame)) {
            gone.push_back(c.fd);
            break;
          }
          c.queries.pop_front();
          // The answer made room: the next request waiting begins its service.
          const size_t next = static_cast<size_t>(options.in_flight) - 1;
          // With in_flight 2 and requests A, B and C, answering A leaves B and C; index 1 is C,
          // whose delay starts now, while B keeps its earlier due time. If no request is at that
          // index, Receive starts the next one on arrival.
          if (next < c.queries.size()) c.queries[next].due = ServedFromNow();
        }
      }
      for (int fd : gone) {
        // A connection can be listed twice, once by Receive and once by a failed answer; the
        // second time it is no longer found. No socket is accepted between listing and closing, so
        // a descriptor still means the same client here.
        auto it = std::find_if(clients.begin(), clients.end(),
                               [fd](const Client& c) { return c.fd == fd; });
        if (it == clients.end()) continue;
        close(fd);
        clients.erase(it);
      }
    }
  }
};

PlcSimulator::PlcSimulator(const Options& options, std::vector<TagRow> rows)
    : impl_(std::make_unique<Impl>(options, std::move(rows))) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
PlcSimulator::~PlcSimulator() = default;

bool PlcSimulator::Listen(std::string& error) { return impl_->Listen(error); }

// Stays 0 until Listen has succeeded.
int PlcSimulator::port() const { return impl_->port; }

void PlcSimulator::Run(const std::atomic<bool>& stop) { impl_->Run(stop); }

}  // namespace vk::plcsim
