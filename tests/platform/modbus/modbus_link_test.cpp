// The Modbus connection against real servers: pymodbus checks the bytes on the
// wire, varkelon-plc-sim is the PLC that can be killed, restarted and stopped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/modbus/errors.h"
#include "platform/modbus/modbus_plc.h"
#include "platform/modbus/servers.h"
#include "platform/runtime_error.h"
#include "platform/sim/sim_process.h"
#include "runtime/modbus/station_tag_map.h"

namespace vk::modbus {
namespace {

using test::ErrorOf;
using test::LocalConfig;
using test::MsSince;
using test::PlcSim;
using test::PymodbusServer;
using test::RunPeer;
using test::TempDir;
using Clock = std::chrono::steady_clock;

TagRow Row(std::string name, int address, RegisterType type, int count = 1,
           ByteOrder order = ByteOrder::ABCD, Table table = Table::Holding, int unit = 1) {
  TagRow row;
  row.name = std::move(name);
  row.unit = unit;
  row.table = table;
  row.address = address;
  row.type = type;
  row.count = count;
  row.byte_order = order;
  return row;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

/// One typed entry: the backend's row and the peer's layout of the same registers.
struct Typed {
  TagRow row;
  std::string values;   // as JSON, how pymodbus builds them
  Value value;          // what the backend reads
  Value written;        // what the backend writes next
  std::string decoded;  // how pymodbus decodes that
};

std::string Layout(const std::vector<Typed>& entries, const std::string& units) {
  std::string typed;
  for (const Typed& t : entries) {
    typed += std::string(typed.empty() ? "" : ", ") + "{\"unit\": " + std::to_string(t.row.unit) +
             ", \"table\": \"" + TableName(t.row.table) +
             "\", \"address\": " + std::to_string(t.row.address) + ", \"type\": \"" +
             TypeName(t.row.type) + "\", \"order\": \"" + ByteOrderName(t.row.byte_order) +
             "\", \"values\": " + t.values + "}";
  }
  return "{\"units\": " + units + ", \"typed\": [" + typed + "]}";
}

TEST(ModbusLinkTest, EveryTypeAndByteOrderMatchesAPeerOnTheWire) {
  // Given registers laid out by pymodbus for each type and byte order, the backend
  // should read the values pymodbus put there; what it writes, pymodbus should decode
  // to the values written.
  TempDir dir;
  std::vector<Typed> holding;
  int address = 0;
  auto add = [&](RegisterType type, ByteOrder order, int count, std::string values, Value value,
                 Value written, std::string decoded) {
    holding.push_back(
        {Row(std::string(TypeName(type)) + "." + ByteOrderName(order) + "." + std::to_string(count),
             address, type, count, order),
         std::move(values), std::move(value), std::move(written), std::move(decoded)});
    address += count * Width(type) + 1;
  };
  add(RegisterType::Int16, ByteOrder::ABCD, 3, "[-2, 32767, -32768]",
      Value::Int16Array(std::vector<int16_t>{-2, 32767, -32768}), Value::Int16Array({-7, 8, 9}),
      "[-7, 8, 9]");
  add(RegisterType::Int16, ByteOrder::ABCD, 1, "[-300]", Value::Int16(-300), Value::Int16(301),
      "[301]");
  add(RegisterType::Uint16, ByteOrder::ABCD, 2, "[65534, 1]",
      Value::Int32Array(std::vector<int32_t>{65534, 1}), Value::Int32Array({65535, 0}),
      "[65535, 0]");
  for (ByteOrder order : {ByteOrder::ABCD, ByteOrder::CDAB, ByteOrder::BADC, ByteOrder::DCBA}) {
    add(RegisterType::Int32, order, 2, "[305419896, -2]",
        Value::Int32Array(std::vector<int32_t>{305419896, -2}),
        Value::Int32Array({-305419896, 65538}), "[-305419896, 65538]");
    add(RegisterType::Uint32, order, 2, "[4294967294, 7]",
        Value::DoubleArray(std::vector<double>{4294967294.0, 7}),
        Value::DoubleArray(std::vector<double>{4000000000.0, 65536}), "[4000000000, 65536]");
    add(RegisterType::Float32, order, 2, "[1.5, -0.25]",
        Value::SingleArray(std::vector<float>{1.5f, -0.25f}),
        Value::SingleArray(std::vector<float>{2.5f, -1024.125f}), "[2.5, -1024.125]");
    add(RegisterType::Int32, order, 1, "[-123456789]", Value::Int32(-123456789),
        Value::Int32(123456789), "[123456789]");
    add(RegisterType::Float32, order, 1, "[3.75]", Value::Single(3.75f), Value::Single(-3.75f),
        "[-3.75]");
  }
  Typed input{Row("input.float32", 4, RegisterType::Float32, 1, ByteOrder::CDAB, Table::Input),
              "[6.5]", Value::Single(6.5f), Value(), ""};
  std::vector<Typed> all = holding;
  all.push_back(input);
  PymodbusServer peer(
      dir, Layout(all, "{\"1\": {\"holding\": " + std::to_string(address) + ", \"input\": 10}}"));
  ASSERT_NE(0, peer.port());
  std::vector<TagRow> rows;
  for (const Typed& t : all) rows.push_back(t.row);
  ModbusLink link(LocalConfig(peer.port(), rows));

  for (const Typed& t : all) EXPECT_EQ(t.value, link.Read(t.row.name)) << t.row.name;
  for (const Typed& t : holding) link.Write(t.row.name, t.written);
  std::string decoded = "[";
  for (const Typed& t : holding) decoded += (decoded.size() > 1 ? ", " : "") + t.decoded;
  decoded += "]\n";
  test::WriteFile(dir.File("holding.json"), Layout(holding, "{}"));
  EXPECT_EQ(decoded, RunPeer({"decode", std::to_string(peer.port()), dir.File("holding.json")}));
  for (const Typed& t : holding) EXPECT_EQ(t.written, link.Read(t.row.name)) << t.row.name;

  // An input register is never written: the call fails before any request.
  int64_t requests = link.stats().requests;
  RuntimeError e = ErrorOf([&] { link.Write("input.float32", Value::Single(1)); });
  EXPECT_EQ(modbuserr::kReadOnly, e.number());
  EXPECT_TRUE(Has(e.description(), "input.float32 is an input register")) << e.description();
  EXPECT_EQ(requests, link.stats().requests);
}

TEST(ModbusLinkTest, ArraysSplitOverTheRequestLimitsWithoutCuttingAnElement) {
  // Given arrays beyond 125 registers (pymodbus refuses a longer request), reads and
  // writes should split: 300 int16 in 3 requests each way; 100 int32 (200 registers)
  // in 122 + 78 when written and 124 + 76 when read, never cutting a value in two.
  TempDir dir;
  PymodbusServer peer(dir, "{\"units\": {\"1\": {\"holding\": 700}}}");
  ASSERT_NE(0, peer.port());
  ModbusLink link(
      LocalConfig(peer.port(), {Row("A", 0, RegisterType::Int16, 300),
                                Row("B", 400, RegisterType::Int32, 100, ByteOrder::CDAB)}));
  std::vector<int16_t> a(300);
  std::vector<int32_t> b(100);
  for (int i = 0; i < 300; ++i) a[static_cast<size_t>(i)] = static_cast<int16_t>(i * 3 - 400);
  for (int i = 0; i < 100; ++i) b[static_cast<size_t>(i)] = i * 70001 - 3000000;
  struct Step {
    std::function<void()> call;
    int requests;
  } steps[] = {
      {[&] { link.Write("A", Value::Int16Array(a)); }, 3},
      {[&] { EXPECT_EQ(Value::Int16Array(a), link.Read("A")); }, 3},
      {[&] { link.Write("B", Value::Int32Array(b)); }, 2},
      {[&] { EXPECT_EQ(Value::Int32Array(b), link.Read("B")); }, 2},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    int64_t before = link.stats().requests;
    steps[i].call();
    EXPECT_EQ(steps[i].requests, link.stats().requests - before) << "step " << i;
  }
  std::string raw = RunPeer({"read", std::to_string(peer.port()), "1", "0", "300"});
  std::string expected = "[";
  for (int16_t v : a) {
    expected += (expected.size() > 1 ? ", " : "") + std::to_string(static_cast<uint16_t>(v));
  }
  EXPECT_EQ(expected + "]\n", raw);
  // The element that straddles a request of 124 registers comes back whole.
  EXPECT_EQ(Value::Int32(b[62]), link.Read("B").At(62));
}

TEST(ModbusLinkTest, ExceptionsNameTheExceptionAndTheVariableAndKeepTheConnection) {
  // Given a PLC that serves registers 0-9 of unit 1 only, a read beyond them should
  // raise the PLC's exception with its name and the variable's; a block of scalars
  // the PLC refuses as a whole should still serve the scalars it has, one by one; the
  // connection should stay.
  TempDir dir;
  PymodbusServer peer(dir, "{\"units\": {\"1\": {\"holding\": 10}}}");
  ASSERT_NE(0, peer.port());
  ModbusLink link(LocalConfig(
      peer.port(), {Row("Near", 0, RegisterType::Int16, 2), Row("Far", 50, RegisterType::Int16, 2),
                    Row("S8", 8, RegisterType::Int16), Row("S9", 9, RegisterType::Int16),
                    Row("S10", 10, RegisterType::Int16)}));
  struct Case {
    const char* name;
    const char* exception;
  } cases[] = {{"Far", "PLC exception 2 (Illegal data address) to the read of Far"},
               {"S10", "PLC exception 2 (Illegal data address) to the read of S10"}};
  for (const Case& c : cases) {
    RuntimeError e = ErrorOf([&] { link.Read(c.name); });
    EXPECT_EQ(modbuserr::kException, e.number()) << e.description();
    EXPECT_TRUE(Has(e.description(), c.exception)) << e.description();
    EXPECT_EQ("Modbus", e.source());
  }
  RuntimeError w = ErrorOf([&] { link.Write("Far", Value::Int16Array({1, 2})); });
  EXPECT_TRUE(Has(w.description(), "(Illegal data address) to the write of Far"))
      << w.description();
  link.Write("S8", Value::Int16(8));
  link.Write("S9", Value::Int16(9));
  EXPECT_EQ(Value::Int16(8), link.Read("S8"));
  EXPECT_EQ(Value::Int16(9), link.Read("S9"));
  EXPECT_EQ(Value::Int16Array({0, 0}), link.Read("Near"));
  EXPECT_EQ(1, link.stats().connects);
}

TEST(ModbusLinkTest, EachExceptionIsNamedWithTheCallAndTheVariable) {
  // Given a peer that answers reads "busy", multiple writes "illegal function" and
  // single writes "server device failure", each call should raise that exception by
  // its number and name, with the variable.
  TempDir dir;
  PymodbusServer peer(dir,
                      "{\"units\": {\"1\": {\"holding\": 10}}, "
                      "\"exceptions\": {\"3\": 6, \"16\": 1, \"6\": 4}}");
  ASSERT_NE(0, peer.port());
  ModbusConfig config = LocalConfig(peer.port(), {Row("Ch1.Array", 0, RegisterType::Int16, 4),
                                                  Row("Ch1.Scalar", 5, RegisterType::Int16)});
  ModbusLink link(config);
  struct Case {
    std::function<void()> call;
    const char* description;
  } cases[] = {
      {[&] { link.Read("Ch1.Array"); },
       "PLC exception 6 (Server device busy) to the read of Ch1.Array (unit 1, holding registers "
       "0-3)"},
      {[&] {
         link.Write("Ch1.Array", Value::Int16Array({1, 2}));
       },
       "PLC exception 1 (Illegal function) to the write of Ch1.Array (unit 1, holding registers "
       "0-1)"},
      {[&] { link.Write("Ch1.Scalar", Value::Int16(1)); },
       "PLC exception 4 (Server device failure) to the write of Ch1.Scalar (unit 1, holding "
       "registers 5-5)"},
  };
  for (const Case& c : cases) {
    RuntimeError e = ErrorOf(c.call);
    EXPECT_EQ(modbuserr::kException, e.number());
    EXPECT_EQ(c.description, e.description());
  }
  EXPECT_EQ(1, link.stats().connects);
}

TEST(ModbusLinkTest, AnAnswerThatIsNotTheRequestsIsRefusedAndTheConnectionMadeAgain) {
  // Given a server whose first answer differs from its request in one field, the call
  // should raise 1107 naming what differed, use nothing of it, and the next call
  // should make a new connection and get the proper answer.
  using Answer = std::vector<uint8_t>;
  struct Case {
    const char* what;
    std::function<void(Answer&)> mangle;
    std::function<void(ModbusLink&)> call;
    const char* description;
  } cases[] = {
      {"another unit", [](Answer& a) { a[6] = 2, a[9] = 99; }, [](ModbusLink& l) { l.Read("A"); },
       "PLC answer does not belong to the request (unit 2 in place of 1) to the read of A (unit "
       "1, holding registers 10-11)"},
      {"another unit on a write", [](Answer& a) { a[6] = 7; },
       [](ModbusLink& l) {
         l.Write("A", Value::Int16Array({10, 11}));
       },
       "(unit 7 in place of 1) to the write of A"},
      {"another transaction", [](Answer& a) { a[1] ^= 0x10; }, [](ModbusLink& l) { l.Read("S"); },
       "(transaction 17 in place of 1) to the read of S"},
      {"another protocol", [](Answer& a) { a[3] = 1; }, [](ModbusLink& l) { l.Read("S"); },
       "(protocol 1 in place of 0) to the read of S"},
      {"another function", [](Answer& a) { a[7] = MODBUS_FC_READ_INPUT_REGISTERS; },
       [](ModbusLink& l) { l.Read("A"); }, "(function 4 in place of 3) to the read of A"},
      {"another byte count",
       [](Answer& a) {
         a[8] = 2;
         a.resize(a.size() - 2);
         a[5] = static_cast<uint8_t>(a.size() - 6);
       },
       [](ModbusLink& l) { l.Read("A"); }, "(byte count 2 in place of 4) to the read of A"},
      {"a length that does not fit the byte count",
       [](Answer& a) { a[5] += 2, a.push_back(0), a.push_back(0); },
       [](ModbusLink& l) { l.Read("A"); },
       "PLC answer broke the protocol (a length of 9 in its header for 2 registers) to the read "
       "of A"},
      {"a single write's echo of another address", [](Answer& a) { a[9] = 21; },
       [](ModbusLink& l) { l.Write("S", Value::Int16(20)); },
       "(address 21 in place of 20 in the echo) to the write of S (unit 1, holding registers "
       "20-20)"},
      {"a single write's echo of another value", [](Answer& a) { a[11] = 21; },
       [](ModbusLink& l) { l.Write("S", Value::Int16(20)); },
       "(value 21 in place of 20 in the echo) to the write of S"},
      {"a multiple write's echo of another address", [](Answer& a) { a[9] = 0; },
       [](ModbusLink& l) {
         l.Write("A", Value::Int16Array({10, 11}));
       },
       "(address 0 in place of 10 in the echo) to the write of A"},
      {"a multiple write's echo of another quantity", [](Answer& a) { a[11] = 1; },
       [](ModbusLink& l) {
         l.Write("A", Value::Int16Array({10, 11}));
       },
       "(quantity 1 in place of 2 in the echo) to the write of A"},
  };
  for (const Case& c : cases) {
    test::RawServer server([&](int n, Answer& a) {
      if (n == 1) c.mangle(a);
    });
    ModbusConfig config = LocalConfig(
        server.port(), {Row("A", 10, RegisterType::Int16, 2), Row("S", 20, RegisterType::Int16)});
    ModbusLink link(config);
    RuntimeError e = ErrorOf([&] { c.call(link); });
    EXPECT_EQ(modbuserr::kBadAnswer, e.number()) << c.what;
    EXPECT_TRUE(Has(e.description(), c.description)) << c.what << ": " << e.description();
    EXPECT_EQ(Value::Int16Array({10, 11}), link.Read("A")) << c.what;
    EXPECT_EQ(Value::Int16(20), link.Read("S")) << c.what;
    EXPECT_EQ(2, link.stats().connects) << c.what;
    EXPECT_EQ(2, server.connections()) << c.what;
  }
}

TEST(ModbusLinkTest, ALateAnswerToAnEarlierRequestIsNeverTakenForALaterOne) {
  // Given a server that sends the first answer once more before the second, the
  // second call should refuse it by its transaction and raise 1107, never return the
  // first request's registers; the scalar's image should not take them either.
  std::vector<uint8_t> first;
  test::RawServer server([&](int n, std::vector<uint8_t>& a) {
    if (n == 1) first = a;
    if (n == 2) a.insert(a.begin(), first.begin(), first.end());
  });
  ModbusConfig config = LocalConfig(
      server.port(), {Row("A", 10, RegisterType::Int16, 2), Row("S", 20, RegisterType::Int16)});
  config.image_max_age_ms = 0;
  ModbusLink link(config);
  EXPECT_EQ(Value::Int16Array({10, 11}), link.Read("A"));
  RuntimeError e = ErrorOf([&] { link.Read("S"); });
  EXPECT_EQ(modbuserr::kBadAnswer, e.number());
  EXPECT_EQ(
      "PLC answer does not belong to the request (transaction 1 in place of 2) to the read of S "
      "(unit 1, holding registers 20-20)",
      e.description());
  EXPECT_EQ(Value::Int16(20), link.Read("S"));
}

/// The PLC's record k of a counted array of five registers: its counter in element 0.
std::vector<uint16_t> Record(int k) {
  return {static_cast<uint16_t>(k), static_cast<uint16_t>(100 + k), static_cast<uint16_t>(200 + k),
          static_cast<uint16_t>(300 + k), static_cast<uint16_t>(400 + k)};
}

/// What the control does with a counted array each tick: read the counter, and when it
/// differs from the last delivered one read the array, deliver it and store the
/// counter (unless the delivery fails).
struct Delivery {
  explicit Delivery(ModbusLink& l) : link(l) {}
  ModbusLink& link;
  double last = 0;
  std::vector<Value> delivered;
  std::vector<std::string> faults;  // arrays delivered with a counter not their own

  void Tick(bool delivery_fails = false) {
    Value counter = link.Read("C");
    if (counter.ToDouble() == last) return;
    Value array = link.Read("A");
    if (delivery_fails) return;
    if (array.NumberAt(0) != counter.ToDouble()) {
      faults.push_back(array.Describe() + " with counter " + counter.Describe());
    }
    delivered.push_back(array);
    last = counter.ToDouble();
  }
};

TEST(ModbusLinkTest, ACountedArrayIsDeliveredWithItsOwnCounterWhateverThePlcWritesBetween) {
  // Given a PLC whose counter C announces the array A (its counter in element 0), and
  // new records written between, around or before the control's two reads, in either
  // order, or a process image older than the record, every array should come with its
  // own counter: no record twice, none lost but one superseded before it was read.
  using Registers = std::vector<uint16_t>;
  struct Case {
    const char* what;
    int image_max_age_ms;
    std::function<void(test::RawServer&, Delivery&)> script;
    std::vector<int> delivered;  // the records, by their counters
  } cases[] = {
      {"a whole record between the two reads",
       0,
       [](test::RawServer& plc, Delivery& d) {
         d.Tick();
         plc.Set(10, Record(2));
         plc.Set(2, {2});
         bool done = false;
         plc.SetBefore([done](int, const std::vector<uint8_t>& f, Registers& r) mutable {
           if (done || !test::RawServer::Reads(f, 10)) return;
           done = true;
           std::copy_n(Record(3).begin(), 5, r.begin() + 10);
           r[2] = 3;
         });
         d.Tick();
         d.Tick();
       },
       {1, 3}},
      {"array, then counter; the array read between them",
       0,
       [](test::RawServer& plc, Delivery& d) {
         d.Tick();
         plc.Set(10, Record(2));
         plc.Set(2, {2});
         int stage = 0;
         plc.SetBefore([stage](int, const std::vector<uint8_t>& f, Registers& r) mutable {
           if (stage == 1) r[2] = 3, stage = 2;
           if (stage == 0 && test::RawServer::Reads(f, 10)) {
             std::copy_n(Record(3).begin(), 5, r.begin() + 10);
             stage = 1;
           }
         });
         d.Tick();
         d.Tick();
       },
       {1, 3}},
      {"counter, then array; both reads between them",
       0,
       [](test::RawServer& plc, Delivery& d) {
         d.Tick();
         int stage = 0;
         plc.SetBefore([stage](int, const std::vector<uint8_t>& f, Registers& r) mutable {
           if (stage == 2) std::copy_n(Record(2).begin(), 5, r.begin() + 10), stage = 3;
           if (stage == 1 && test::RawServer::Reads(f, 10)) stage = 2;
           if (stage == 0 && test::RawServer::Reads(f, 2)) r[2] = 2, stage = 1;
         });
         d.Tick();
         d.Tick();
       },
       {1, 2}},
      {"an image older than the record",
       300,
       [](test::RawServer& plc, Delivery& d) {
         d.Tick();
         plc.Set(10, Record(2));
         plc.Set(2, {2});
         std::this_thread::sleep_for(std::chrono::milliseconds(350));
         d.link.Read("S");  // another station's read takes the image: counter 2
         plc.Set(10, Record(3));
         plc.Set(2, {3});
         d.Tick();
         std::this_thread::sleep_for(std::chrono::milliseconds(350));
         d.Tick();
       },
       {1, 3}},
      {"a failed delivery, then an array ahead of its counter",
       0,
       [](test::RawServer& plc, Delivery& d) {
         d.Tick(true);
         plc.Set(10, Record(2));
         d.Tick();
         plc.Set(2, {2});
         d.Tick();
       },
       {1, 2}},
  };
  for (const Case& c : cases) {
    test::RawServer plc;
    plc.Set(2, {1});
    plc.Set(10, Record(1));
    ModbusConfig config =
        LocalConfig(plc.port(), {Row("C", 2, RegisterType::Int16), Row("S", 3, RegisterType::Int16),
                                 Row("A", 10, RegisterType::Int16, 5)});
    config.image_max_age_ms = c.image_max_age_ms;
    config.counted = {{"C", "A"}};
    ModbusLink link(config);
    Delivery d(link);
    c.script(plc, d);
    std::vector<int> counters;
    for (const Value& a : d.delivered) counters.push_back(static_cast<int>(a.NumberAt(0)));
    EXPECT_EQ(c.delivered, counters) << c.what;
    EXPECT_EQ(std::vector<std::string>{}, d.faults) << c.what;
  }
}

TEST(ModbusLinkTest, AnArrayThatNeverCarriesItsCounterIsDeliveredAsReadWithoutEndlessReads) {
  // Given a PLC whose array keeps 99 in element 0, each new counter should deliver
  // the array as read: the first after one more look at both (nothing moved), every
  // later one with a read of the counter and one of the array, as without pairing.
  test::RawServer plc;
  plc.Set(2, {1});
  plc.Set(10, {99, 1, 1, 1, 1});
  ModbusConfig config = LocalConfig(
      plc.port(), {Row("C", 2, RegisterType::Int16), Row("A", 10, RegisterType::Int16, 5)});
  config.counted = {{"C", "A"}};
  config.image_max_age_ms = 0;
  ModbusLink link(config);
  Delivery d(link);
  d.Tick();
  EXPECT_EQ(1, link.stats().counted_rereads);
  EXPECT_EQ(4, link.stats().requests);
  for (int k = 2; k <= 4; ++k) {
    plc.Set(10, {99, static_cast<uint16_t>(k), 1, 1, 1});
    plc.Set(2, {static_cast<uint16_t>(k)});
    int64_t before = link.stats().requests;
    d.Tick();
    EXPECT_EQ(2, link.stats().requests - before) << k;
  }
  ASSERT_EQ(4u, d.delivered.size());
  for (int k = 1; k <= 4; ++k) EXPECT_EQ(k, d.delivered[static_cast<size_t>(k - 1)].NumberAt(1));
  EXPECT_EQ(1, link.stats().counted_rereads);
}

TEST(ModbusLinkTest, TheHeartbeatCountsUpInItsRegisterAndLeavesACountedReadAsItWas) {
  // Given a heartbeat register, each Beat should write the next value with one
  // request, after the first beat reading it back first with one more; one between a
  // counter's read and its array's should not make that array read again; without a
  // heartbeat Beat writes nothing.
  test::RawServer plc;
  plc.Set(2, {1});
  plc.Set(10, Record(1));
  ModbusConfig config = LocalConfig(
      plc.port(), {Row("C", 2, RegisterType::Int16), Row("A", 10, RegisterType::Int16, 5),
                   Row("Beat", 30, RegisterType::Uint16)});
  config.counted = {{"C", "A"}};
  config.heartbeat = "Beat";
  ModbusLink link(config);
  std::vector<std::string> traced;
  link.on_write = [&](const std::string& name, const Value& v, const std::string&) {
    traced.push_back(name + " = " + v.Describe());
  };
  for (int beat = 1; beat <= 3; ++beat) {
    int64_t before = link.stats().requests;
    EXPECT_TRUE(link.Beat());
    EXPECT_EQ(beat == 1 ? 1 : 2, link.stats().requests - before);
    EXPECT_EQ(Value::Int32(beat), link.Read("Beat"));
  }
  EXPECT_EQ(std::vector<std::string>({"Beat = 1", "Beat = 2", "Beat = 3"}), traced);
  EXPECT_EQ(Value::Int16(1), link.Read("C"));
  int64_t before = link.stats().requests;
  EXPECT_TRUE(link.Beat());
  EXPECT_EQ(Value::Int16Array({1, 101, 201, 301, 401}), link.Read("A"));
  EXPECT_EQ(2, link.stats().requests - before);  // the beat only: A came with C
  EXPECT_EQ(4, link.stats().beats);

  config.heartbeat.clear();
  ModbusLink none(config);
  EXPECT_FALSE(none.Beat());
  EXPECT_EQ(0, none.stats().requests);
}

TEST(ModbusLinkTest, EachConnectionKeepsItsFailureAndHoldOffToItself) {
  // Given a PLC that never answers for unit 2, a time-out of the variable there should
  // hold off its own connection only: with two connections the variable of unit 1 on
  // the other one should still be read at once, with one connection it should fail at
  // once as well.
  struct Case {
    int connections;
    bool first_read;
  } cases[] = {{1, false}, {2, true}};
  for (const Case& c : cases) {
    test::RawServer plc([](int, std::vector<uint8_t>& a) {
      if (a[6] == 2) a.clear();
    });
    ModbusConfig config = LocalConfig(
        plc.port(), {Row("A", 10, RegisterType::Int16),
                     Row("B", 10, RegisterType::Int16, 1, ByteOrder::ABCD, Table::Holding, 2)});
    config.response_timeout_ms = 200;
    config.connections = c.connections;
    config.connection_of = {{"B", c.connections - 1}};
    ModbusLink link(config);
    EXPECT_EQ(Value::Int16(10), link.Read("A"));
    RuntimeError timed_out = ErrorOf([&] { link.Read("B"); });
    EXPECT_EQ(modbuserr::kTimeOut, timed_out.number()) << c.connections;
    Clock::time_point start = Clock::now();
    RuntimeError held = ErrorOf([&] { link.Read("B"); });
    EXPECT_EQ(modbuserr::kNotReachable, held.number()) << c.connections;
    if (c.connections == 2) {
      EXPECT_TRUE(
          Has(held.description(), "PLC not reachable: 127.0.0.1:" + std::to_string(plc.port()) +
                                      " (connection 2 of 2): no answer within 200 ms"))
          << held.description();
    }
    bool read = false;
    try {
      read = link.Read("A") == Value::Int16(10);
    } catch (const RuntimeError& e) {
      EXPECT_EQ(modbuserr::kNotReachable, e.number()) << e.description();
    }
    EXPECT_EQ(c.first_read, read) << c.connections;
    EXPECT_LT(MsSince(start), 100) << c.connections;
    EXPECT_EQ(c.connections, plc.connections()) << c.connections;
  }
}

TEST(ModbusLinkTest, ThePlcSimulatorRefusesUnitsAndRegistersItsMapLacks) {
  // Given the simulator's map of station M1:1 (unit 1, registers 0-124), a read of
  // unit 2 should get "gateway target" and one past register 124 "illegal address".
  TempDir dir;
  PlcSim plc(dir, {"--station", "M1:1"});
  ASSERT_NE(0, plc.port());
  ModbusLink link(LocalConfig(
      plc.port(), {Row("Elsewhere", 0, RegisterType::Int16, 2, ByteOrder::ABCD, Table::Holding, 2),
                   Row("Beyond", 124, RegisterType::Int16, 2)}));
  RuntimeError unit = ErrorOf([&] { link.Read("Elsewhere"); });
  EXPECT_TRUE(Has(unit.description(),
                  "PLC exception 11 (Gateway target device failed to respond) to the read of "
                  "Elsewhere (unit 2, holding registers 0-1)"))
      << unit.description();
  RuntimeError beyond = ErrorOf([&] { link.Write("Beyond", Value::Int16Array({1, 2})); });
  EXPECT_TRUE(
      Has(beyond.description(), "PLC exception 2 (Illegal data address) to the write of Beyond"))
      << beyond.description();
}

TEST(ModbusLinkTest, NamesTheMapLacksFailBeforeAnyConnection) {
  // Given a name the map lacks, the error should name it; no connection is tried.
  ModbusLink link(LocalConfig(1, {Row("Known", 0, RegisterType::Int16)}));
  for (const std::function<void()>& call :
       {std::function<void()>([&] { link.Read("Ch1.Missing"); }),
        std::function<void()>([&] { link.Write("Ch1.Missing", Value::Int16(1)); })}) {
    RuntimeError e = ErrorOf(call);
    EXPECT_EQ(modbuserr::kUnknownVariable, e.number());
    EXPECT_EQ("PLC variable not in the tag map: Ch1.Missing", e.description());
  }
  EXPECT_EQ(0, link.stats().attempts);
}

/// The generated map of `count` stations M1:1 ... and the names of station `n`.
std::vector<TagRow> StationRows(int count) {
  std::vector<stations::StationOption> stations;
  for (int i = 1; i <= count; ++i) stations.push_back({"M1", static_cast<int16_t>(i), 0});
  std::vector<TagRow> rows;
  std::string error;
  EXPECT_TRUE(runtime::StationTagMap(stations, rows, error)) << error;
  return rows;
}

StationNames Names(int n) { return StationNames::For("M1", static_cast<int16_t>(n)); }

TEST(ModbusLinkTest, CallsByAVariablesNumberActAsByItsName) {
  // Given the numbers Resolve gives, reads and writes by them should reach the same
  // registers as by name, through the image and the pairing alike; a name the map lacks
  // should get -1, and a call by it should fail as by name, before any request.
  test::RawServer plc;
  plc.Set(2, {1});
  plc.Set(10, Record(1));
  ModbusConfig config =
      LocalConfig(plc.port(), {Row("C", 2, RegisterType::Int16), Row("S", 3, RegisterType::Int16),
                               Row("A", 10, RegisterType::Int16, 5)});
  config.counted = {{"C", "A"}};
  ModbusLink link(config);
  const int c = link.Resolve("C"), s = link.Resolve("S"), a = link.Resolve("A");
  EXPECT_EQ((std::vector<int>{0, 1, 2}), (std::vector<int>{c, s, a}));
  EXPECT_EQ(Value::Int16(1), link.Read(c, "C"));
  EXPECT_EQ(Value::Int16Array({1, 101, 201, 301, 401}), link.Read(a, "A"));
  EXPECT_EQ(2, link.stats().requests);  // the block of C and S, then A with C
  link.Write(s, "S", Value::Int16(-5));
  EXPECT_EQ(Value::Int16(-5), link.Read(s, "S"));
  EXPECT_EQ(Value::Int16(-5), link.Read("S"));
  EXPECT_EQ(3, link.stats().requests);  // the write; the reads from the image
  EXPECT_EQ(-1, link.Resolve("Missing"));
  RuntimeError e = ErrorOf([&] { link.Read(-1, "Missing"); });
  EXPECT_EQ(modbuserr::kUnknownVariable, e.number());
  EXPECT_EQ("PLC variable not in the tag map: Missing", e.description());
  EXPECT_EQ(modbuserr::kUnknownVariable,
            ErrorOf([&] { link.Write(-1, "Missing", Value::Int16(1)); }).number());
  EXPECT_EQ(3, link.stats().requests);
}

TEST(ModbusLinkTest, ScalarsComeFromTheImageAndAChangeInThePlcShowsWithinItsAge) {
  // Given an image age of 300 ms, the scalars of three stations should come in one
  // request; a value another client changes in the PLC should show within that age;
  // a write should be read back at once; arrays should always be read afresh.
  TempDir dir;
  PlcSim plc(dir, {"--station", "M1:1", "--station", "M1:2", "--station", "M1:3"});
  ASSERT_NE(0, plc.port());
  ModbusConfig config = LocalConfig(plc.port(), StationRows(3));
  config.image_max_age_ms = 300;
  ModbusLink link(config);

  EXPECT_EQ(Value::Int16(0), link.Read(Names(1).status));
  EXPECT_EQ(Value::Int16(0), link.Read(Names(2).status));
  EXPECT_EQ(Value::Int16(0), link.Read(Names(3).data_zsauf));
  EXPECT_EQ(1, link.stats().requests);
  EXPECT_EQ(2, link.stats().image_reads);

  test::RawClient other(plc.port());
  other.Write(5, {42});  // station 2's status: its five scalars follow station 1's
  Clock::time_point changed = Clock::now();
  double seen_after = -1;
  while (MsSince(changed) < 2000) {
    if (link.Read(Names(2).status) == Value::Int16(42)) {
      seen_after = MsSince(changed);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(seen_after, 0) << "the change never showed";
  EXPECT_LT(seen_after, 300 + 200);
  EXPECT_GT(link.stats().image_reads, 2);

  int64_t requests = link.stats().requests;
  link.Write(Names(3).status, Value::Int16(9));
  EXPECT_EQ(Value::Int16(9), link.Read(Names(3).status));
  EXPECT_EQ(std::vector<uint16_t>{9}, other.Read(10, 1));
  link.Read(Names(1).data_zs);
  link.Read(Names(1).data_zs);
  EXPECT_EQ(requests + 1 + 2, link.stats().requests);

  // Without an image every scalar read is a request of its own.
  config.image_max_age_ms = 0;
  ModbusLink direct(config);
  direct.Read(Names(1).status);
  direct.Read(Names(1).status);
  EXPECT_EQ(2, direct.stats().requests);
}

/// Scalars in three blocks (0-1, 200-201, 400), each holding its own address, as the
/// raw server keeps its registers.
std::vector<TagRow> ThreeBlocks() {
  return {Row("S0", 0, RegisterType::Int16), Row("S1", 1, RegisterType::Int16),
          Row("S200", 200, RegisterType::Int16), Row("S201", 201, RegisterType::Int16),
          Row("S400", 400, RegisterType::Int16)};
}

TEST(ModbusLinkTest, TheImagesBlocksGoOutTogetherAndEachAnswerFindsItsRequest) {
  // Given four blocks and a PLC that answers only once a batch of requests has come,
  // and then the last first, a scalar read should send its block and the next stale
  // ones of the connection, as many as MaxInFlight allows, all at once, and fill each
  // block from its own answer; the others follow at the next read that needs one; with
  // MaxInFlight 1 every block is a request of its own when read.
  struct Case {
    int max_in_flight;
    std::vector<std::pair<const char*, int64_t>> reads;  // the scalar, requests after
  } cases[] = {
      {4, {{"S0", 4}, {"S201", 4}, {"S400", 4}, {"S600", 4}, {"S1", 4}}},
      {2, {{"S200", 2}, {"S400", 2}, {"S600", 4}, {"S1", 4}}},
      {1, {{"S0", 1}, {"S600", 2}, {"S201", 3}, {"S1", 3}}},
  };
  for (const Case& c : cases) {
    test::RawServer plc;
    plc.SetBatch(c.max_in_flight);
    std::vector<TagRow> rows = ThreeBlocks();
    rows.push_back(Row("S600", 600, RegisterType::Int16));
    ModbusConfig config = LocalConfig(plc.port(), rows);
    config.image_max_age_ms = 60000;
    config.max_in_flight = c.max_in_flight;
    ModbusLink link(config);
    for (const auto& [name, requests] : c.reads) {
      EXPECT_EQ(Value::Int16(static_cast<int16_t>(std::atoi(name + 1))), link.Read(name))
          << c.max_in_flight << " " << name;
      EXPECT_EQ(requests, link.stats().requests) << c.max_in_flight << " " << name;
    }
    EXPECT_EQ(1, link.stats().connects) << c.max_in_flight;
  }
}

TEST(ModbusLinkTest, AFaultAmongTheBlocksInFlightIsTheBlocksOwn) {
  // Given three blocks in flight together and one answer broken on purpose, what the
  // rest answered should stay in the image; an exception should make only its block be
  // read alone; an answer no request has, or none at all, should fail the call as a
  // single request's would, naming the block.
  using Answer = std::vector<uint8_t>;
  struct Case {
    const char* what;
    int broken;  // the answer, counted from 1
    std::function<void(Answer&)> mangle;
    std::function<void(ModbusLink&)> check;
  } cases[] = {
      {"an exception to another block", 2,
       [](Answer& a) {
         a.resize(9);
         a[5] = 3, a[7] |= 0x80, a[8] = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
       },
       [](ModbusLink& l) {
         EXPECT_EQ(Value::Int16(0), l.Read("S0"));
         EXPECT_EQ(Value::Int16(400), l.Read("S400"));
         EXPECT_EQ(3, l.stats().requests);
         EXPECT_EQ(Value::Int16(200), l.Read("S200"));  // alone: one register
         EXPECT_EQ(Value::Int16(201), l.Read("S201"));
         EXPECT_EQ(5, l.stats().requests);
       }},
      {"an exception to the block asked for", 1,
       [](Answer& a) {
         a.resize(9);
         a[5] = 3, a[7] |= 0x80, a[8] = MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;
       },
       [](ModbusLink& l) {
         EXPECT_EQ(Value::Int16(0), l.Read("S0"));  // read alone after the exception
         EXPECT_EQ(4, l.stats().requests);
         EXPECT_EQ(Value::Int16(201), l.Read("S201"));
         EXPECT_EQ(Value::Int16(400), l.Read("S400"));
         EXPECT_EQ(4, l.stats().requests);
       }},
      {"an answer to no request in flight", 2, [](Answer& a) { a[0] = 0x03, a[1] = 0xE7; },
       [](ModbusLink& l) {
         RuntimeError e = ErrorOf([&] { l.Read("S0"); });
         EXPECT_EQ(modbuserr::kBadAnswer, e.number());
         EXPECT_EQ(
             "PLC answer does not belong to the request (transaction 999 in place of one of 2-3) "
             "to the read of unit 1, holding registers 200-201 for the process image",
             e.description());
         EXPECT_EQ(Value::Int16(0), l.Read("S0"));  // kept from the first answer
         EXPECT_EQ(Value::Int16(201), l.Read("S201"));
         EXPECT_EQ(2, l.stats().connects);
       }},
      {"no answer to another block", 3, [](Answer& a) { a.clear(); },
       [](ModbusLink& l) {
         RuntimeError e = ErrorOf([&] { l.Read("S0"); });
         EXPECT_EQ(modbuserr::kTimeOut, e.number());
         EXPECT_EQ(
             "PLC time-out: no answer within 300 ms to the read of unit 1, holding registers "
             "400-400 for the process image",
             e.description());
         EXPECT_EQ(modbuserr::kNotReachable, ErrorOf([&] { l.Read("S400"); }).number());
       }},
  };
  for (const Case& c : cases) {
    test::RawServer plc([&](int n, Answer& a) {
      if (n == c.broken) c.mangle(a);
    });
    ModbusConfig config = LocalConfig(plc.port(), ThreeBlocks());
    config.image_max_age_ms = 60000;
    config.response_timeout_ms = 300;
    config.max_in_flight = 3;
    ModbusLink link(config);
    SCOPED_TRACE(c.what);
    c.check(link);
  }
}

TEST(ModbusLinkTest, APeerNobodyHereWroteAnswersTheBlocksInFlightTogether) {
  // Given pymodbus serving scalars in four blocks, one read with MaxInFlight 4 should
  // bring the whole image in four requests sent together, every value the peer's.
  TempDir dir;
  std::vector<Typed> entries;
  for (int block = 0; block < 4; ++block) {
    for (int k = 0; k < 3; ++k) {
      const int address = block * 200 + k;
      const int16_t value = static_cast<int16_t>(-1000 * block - k - 1);
      entries.push_back({Row("S" + std::to_string(address), address, RegisterType::Int16),
                         "[" + std::to_string(value) + "]", Value::Int16(value), Value(), ""});
    }
  }
  PymodbusServer peer(dir, Layout(entries, "{\"1\": {\"holding\": 800, \"input\": 1}}"));
  ASSERT_NE(0, peer.port());
  std::vector<TagRow> rows;
  for (const Typed& t : entries) rows.push_back(t.row);
  ModbusConfig config = LocalConfig(peer.port(), rows);
  config.image_max_age_ms = 60000;
  config.max_in_flight = 4;
  ModbusLink link(config);
  for (const Typed& t : entries) EXPECT_EQ(t.value, link.Read(t.row.name)) << t.row.name;
  EXPECT_EQ(4, link.stats().requests);
}

TEST(ModbusLinkTest, ARefusedConnectionFailsAtOnceForOneSecondThenIsTriedAgain) {
  // Given nothing listening on the PLC's port, the first call should fail with "PLC
  // not reachable", every call in the next second at once without a new attempt, and
  // once the PLC listens again a call after that second should go through.
  TempDir dir;
  PlcSim plc(dir, {});
  ASSERT_NE(0, plc.port());
  plc.Kill();
  ModbusLink link(LocalConfig(plc.port(), StationRows(1)));
  Clock::time_point start = Clock::now();
  RuntimeError first = ErrorOf([&] { link.Read(Names(1).status); });
  EXPECT_EQ(modbuserr::kNotReachable, first.number());
  EXPECT_TRUE(Has(first.description(), "PLC not reachable: 127.0.0.1:" +
                                           std::to_string(plc.port()) + ": Connection refused"))
      << first.description();
  for (int i = 0; i < 50; ++i) {
    RuntimeError e = ErrorOf([&] { link.Write(Names(1).status, Value::Int16(3)); });
    EXPECT_EQ(modbuserr::kNotReachable, e.number());
    EXPECT_TRUE(Has(e.description(), "next attempt in")) << e.description();
  }
  EXPECT_LT(MsSince(start), 500);
  EXPECT_EQ(1, link.stats().attempts);

  plc.Start();
  Value status;
  while (MsSince(start) < 3000) {
    try {
      status = link.Read(Names(1).status);
      break;
    } catch (const RuntimeError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(Value::Int16(0), status);
  EXPECT_GE(MsSince(start), kHoldOffMs);
  EXPECT_LE(link.stats().attempts, 3);
}

TEST(ModbusLinkTest, APlcThatRestartedIsNoticedAndConnectedAgainOnTheNextCall) {
  // Given a connection to a PLC that restarts between two calls, the next call should
  // notice the broken connection before its request and connect again at once.
  TempDir dir;
  PlcSim plc(dir, {});
  ASSERT_NE(0, plc.port());
  ModbusConfig config = LocalConfig(plc.port(), StationRows(1));
  config.image_max_age_ms = 0;
  ModbusLink link(config);
  link.Write(Names(1).status, Value::Int16(3));
  plc.Kill();
  plc.Start();
  EXPECT_EQ(Value::Int16(0), link.Read(Names(1).status));  // a fresh PLC
  EXPECT_EQ(2, link.stats().connects);
}

TEST(ModbusLinkTest, APlcThatNeverAnswersBoundsEveryCallByItsTimeOut) {
  // Given a PLC that takes connections and answers nothing (stopped), each call should
  // end after the response time-out; the calls of the next second should fail at
  // once; once it answers again the exchange should come back by itself.
  TempDir dir;
  PlcSim plc(dir, {});
  ASSERT_NE(0, plc.port());
  ModbusConfig config = LocalConfig(plc.port(), StationRows(1));
  config.response_timeout_ms = 300;
  config.image_max_age_ms = 0;
  ModbusLink link(config);
  link.Read(Names(1).status);
  plc.Pause();
  for (int round = 0; round < 2; ++round) {
    Clock::time_point start = Clock::now();
    RuntimeError e = ErrorOf([&] { link.Write(Names(1).data_zs, Value::Int16Zeros(50)); });
    double took = MsSince(start);
    EXPECT_EQ(modbuserr::kTimeOut, e.number()) << e.description();
    EXPECT_TRUE(Has(e.description(),
                    "PLC time-out: no answer within 300 ms to the write of " + Names(1).data_zs))
        << e.description();
    EXPECT_GE(took, 250);
    EXPECT_LT(took, 300 + 300);
    start = Clock::now();
    RuntimeError held = ErrorOf([&] { link.Read(Names(1).status); });
    EXPECT_EQ(modbuserr::kNotReachable, held.number());
    EXPECT_TRUE(Has(held.description(), "no answer within 300 ms")) << held.description();
    EXPECT_LT(MsSince(start), 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(kHoldOffMs + 50));
  }
  plc.Resume();
  EXPECT_EQ(Value::Int16(0), link.Read(Names(1).status));
}

TEST(ModbusLinkTest, AConnectionGivenUpAfterATimeOutIsResetNotClosed) {
  // Given a PLC that takes the connection and answers nothing, once the request's
  // time-out gives the connection up the PLC's end should see it reset (RST), not
  // closed after the request (FIN): so a request held behind a pulled cable is dropped
  // with the connection instead of reaching the PLC when the cable is back.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(listener, 4));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  ModbusConfig config = LocalConfig(ntohs(address.sin_port), StationRows(1));
  config.response_timeout_ms = 200;
  ModbusLink link(config);
  std::thread caller([&] { ErrorOf([&] { link.Write(Names(1).status, Value::Int16(3)); }); });
  int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  caller.join();
  // The request came; then the end of the connection, as its peer sees it.
  std::vector<char> bytes(512);
  ssize_t n = 0;
  int error = 0;
  for (int i = 0; i < 100; ++i) {
    n = recv(served, bytes.data(), bytes.size(), MSG_DONTWAIT);
    if (n > 0) continue;  // the request itself
    error = errno;
    if (n == 0 || (n < 0 && error != EAGAIN && error != EWOULDBLOCK)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(-1, n) << "closed, not reset";
  EXPECT_EQ(ECONNRESET, error) << std::strerror(error);
  close(served);
  close(listener);
}

TEST(ModbusLinkTest, AConnectionNobodyAcceptsIsBoundedByTheConnectTimeOut) {
  // Given a listener whose queue is full (the handshake is never answered), a call
  // should end after the connect time-out with "PLC not reachable".
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, listen(listener, 0));
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::vector<int> fillers;  // take the queue's places
  for (int i = 0; i < 4; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(s);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ModbusConfig config = LocalConfig(ntohs(address.sin_port), StationRows(1));
  config.connect_timeout_ms = 300;
  ModbusLink link(config);
  Clock::time_point start = Clock::now();
  RuntimeError e = ErrorOf([&] { link.Read(Names(1).status); });
  double took = MsSince(start);
  EXPECT_EQ(modbuserr::kNotReachable, e.number()) << e.description();
  EXPECT_TRUE(Has(e.description(), "no connection within 300 ms")) << e.description();
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 300 + 300);
  for (int s : fillers) close(s);
  close(listener);
}

}  // namespace
}  // namespace vk::modbus
