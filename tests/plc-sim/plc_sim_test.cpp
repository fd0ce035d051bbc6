// varkelon-plc-sim: its command line, and the program serving a map of its own.

#include "plc_sim.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/modbus/modbus_plc.h"
#include "platform/modbus/servers.h"
#include "platform/sim/sim_process.h"
#include "runtime/modbus/station_tag_map.h"
#include "test.h"

namespace vk::plcsim {
namespace {

using test::ChildProcess;
using test::TempDir;

// One Options object goes through all the calls, and none may be affected by an earlier one. The
// second call gives --tag-map and the third --heartbeat, a pair that is refused within one command
// line, yet the third must succeed.
TEST(PlcSimOptionsTest, TakesEveryOptionInBothForms) {
  // Given every option, each should be taken; without any, the defaults.
  Options o;
  std::string error;
  ASSERT_TRUE(ParseCommandLine({}, o, error)) << error;
  EXPECT_EQ("127.0.0.1", o.listen_host);
  EXPECT_EQ(502, o.listen_port);
  EXPECT_EQ(0, o.delay_ms);
  EXPECT_EQ(1, o.in_flight);
  EXPECT_EQ(4.0, o.send_every);
  // The arguments mix "--name=value" with "--name value", so a value may sit in the same argument
  // or in the next one. The flag --trace stands between them and must not swallow the --in-flight
  // after it.
  ASSERT_TRUE(ParseCommandLine(
      {"--listen=[::1]:1502", "--delay-ms", "5", "--send-every=0.5", "--tag-map", "t.csv",
       "--station", "M1:1", "--station=M2:3", "--trace", "--in-flight", "8"},
      o, error))
      << error;
  EXPECT_EQ(8, o.in_flight);
  // The brackets only keep the colons of the IPv6 address apart from the one before the port:
  // "[::1]:1502" gives host "::1" and port 1502.
  EXPECT_EQ("::1", o.listen_host);
  EXPECT_EQ(1502, o.listen_port);
  EXPECT_EQ(5, o.delay_ms);
  EXPECT_EQ(0.5, o.send_every);
  EXPECT_EQ("t.csv", o.tag_map);
  ASSERT_EQ(2u, o.stations.size());
  EXPECT_EQ("M2", o.stations[1].designation);
  EXPECT_TRUE(o.trace);
  ASSERT_TRUE(
      ParseCommandLine({"--data-length", "60", "--hand-length=12", "--heartbeat"}, o, error))
      << error;
  EXPECT_EQ(60, o.data_length);
  EXPECT_EQ(12, o.hand_length);
  EXPECT_TRUE(o.heartbeat);
  // On OPC UA the port is 4840 unless --listen names one.
  ASSERT_TRUE(ParseCommandLine({"--opcua", "--node-map", "n.csv", "--certificate", "c.der",
                                "--private-key", "k.pem", "--user", "u", "--password-file", "p"},
                               o, error))
      << error;
  EXPECT_TRUE(o.opcua);
  EXPECT_EQ(4840, o.listen_port);
  EXPECT_EQ("n.csv", o.node_map);
  EXPECT_EQ("k.pem", o.private_key);
  EXPECT_EQ("p", o.password_file);
  // Port 0 is a value of its own, a request for a free port. It must not be mistaken for "no port
  // given" and replaced by 4840.
  ASSERT_TRUE(ParseCommandLine({"--opcua", "--listen", "127.0.0.1:0"}, o, error)) << error;
  EXPECT_EQ(0, o.listen_port);
}

TEST(PlcSimOptionsTest, RefusesBadInputWithOneMessage) {
  // Given bad input, the message should say what is wrong.
  struct Case {
    std::vector<std::string> args;
    // This is the whole message, compared by content and not searched for as a part, so a change
    // of wording in the parser has to be made here too.
    const char* error;
  } cases[] = {
      {{"--listen", "1502"},
       "option --listen takes HOST:PORT (a port from 0 to 65535, 0 for a free one), not '1502'"},
      {{"--listen", "127.0.0.1:65536"},
       "option --listen takes HOST:PORT (a port from 0 to 65535, 0 for a free one), not "
       "'127.0.0.1:65536'"},
      {{"--delay-ms", "-1"}, "option --delay-ms takes milliseconds from 0 to 60000, not '-1'"},
      {{"--send-every", "0"}, "option --send-every takes seconds from 0.1 to 3600, not '0'"},
      {{"--in-flight", "0"}, "option --in-flight takes 1 to 1000 requests, not '0'"},
      {{"--delay-ms", "1", "--delay-ms", "2"}, "option --delay-ms is given twice"},
      {{"--station", "M1:1", "--station", "M1:1"}, "station M1:1 is given twice"},
      {{"--station", "M1"},
       "malformed station 'M1' (expected DESIGNATION:NUMBER[:MACHINE], e.g. M1:1)"},
      {{"--tag-map"}, "option --tag-map needs a value"},
      {{"--trace=1"}, "option --trace takes no value"},
      {{"--data-length", "49"}, "option --data-length takes 50 to 16000 elements, not '49'"},
      {{"--tag-map", "t.csv", "--heartbeat"},
       "options --data-length, --hand-length, --heartbeat and --pair shape the generated map; "
       "--tag-map serves a map as it is"},
      {{"--tag-map", "t.csv", "--pair"},
       "options --data-length, --hand-length, --heartbeat and --pair shape the generated map; "
       "--tag-map serves a map as it is"},
      {{"--opcua", "--tag-map", "t.csv"},
       "options --tag-map and --delay-ms serve Modbus TCP; --opcua takes --node-map"},
      {{"--opcua", "--delay-ms", "5"},
       "options --tag-map and --delay-ms serve Modbus TCP; --opcua takes --node-map"},
      {{"--opcua", "--certificate", "c.der"},
       "options --certificate and --private-key go together"},
      {{"--opcua", "--user", "u"}, "options --user and --password-file go together"},
      {{"--opcua", "--node-map", "n.csv", "--heartbeat"},
       "options --data-length, --hand-length, --heartbeat and --pair shape the generated map; "
       "--node-map serves a map as it is"},
      {{"--node-map", "n.csv"}, "option --node-map needs --opcua"},
      {{"--user", "u", "--password-file", "p"}, "option --user needs --opcua"},
      {{"--port", "1"}, "unknown option '--port'"},
      {{"stray"}, "unexpected argument 'stray'"},
  };
  // Each case starts from a fresh Options and an empty error, and the checks are EXPECTs, so one
  // failing case neither hides nor disturbs the next.
  for (const Case& c : cases) {
    Options o;
    std::string error;
    EXPECT_FALSE(ParseCommandLine(c.args, o, error)) << c.error;
    EXPECT_EQ(c.error, error);
  }
}

TEST(PlcSimProgramTest, ServesAMapOfItsOwnAndTracesWhatIsWritten) {
  // Given a map of its own with an input register, the simulator should serve it,
  // print every write with --trace, and end with 0 on SIGTERM.
  TempDir dir;
  // Both rows are on unit 3, so the "2 stations" expected below cannot be a count of the map's
  // units. Speed and Count are 32 bits wide and take two 16-bit registers each.
  test::WriteFile(dir.File("tags.csv"),
                  "name,unit,table,address,type,count,byte_order\n"
                  "Speed,3,holding,100,float32,1,CDAB\n"
                  "Count,3,input,0,uint32,1,\n");
  test::PlcSim plc(dir, {"--tag-map", dir.File("tags.csv"), "--trace"});
  ASSERT_NE(0, plc.port());
  EXPECT_NE(std::string::npos, plc.process().Out().find("2 variables, 2 stations"));
  modbus::ModbusConfig config;
  config.port = plc.port();
  // The client reads the very file the simulator serves, so both sides take table, address, type
  // and byte order from the same rows.
  modbus::TagMap map = modbus::ReadTagMapFile(dir.File("tags.csv"));
  config.tags = map.rows;
  modbus::ModbusLink link(config);
  // 2.5 has an exact float32 form, so the double written, the single read back and the traced text
  // all show the same number.
  link.Write("Speed", Value::Double(2.5));
  EXPECT_EQ(Value::Single(2.5f), link.Read("Speed"));
  // Nothing in this test writes Count, so it still holds zero. A double can hold every uint32
  // value exactly.
  EXPECT_EQ(Value::Double(0), link.Read("Count"));
  // The trace comes from another process and may arrive after the write has returned, so the test
  // waits for it up to 5 s.
  EXPECT_TRUE(plc.process().WaitForOutput("write Speed = 2.5", std::chrono::seconds(5)));
  // A process that SIGTERM simply killed would have no exit code 0, so the check below shows that
  // the simulator catches the signal and ends in order.
  plc.process().Signal(SIGTERM);
  EXPECT_EQ(0, plc.process().Wait(std::chrono::seconds(5)));
}

TEST(PlcSimProgramTest, ServesSeveralConnectionsSideBySideEachWithItsOwnDelay) {
  // Given --delay-ms 300 and three clients asking at once, two reads each, every read
  // should take its 300 ms, and all six should be done in about two delays, not six.
  TempDir dir;
  test::PlcSim plc(dir, {"--delay-ms", "300", "--station", "M1:1"});
  ASSERT_NE(0, plc.port());
  std::vector<std::unique_ptr<test::RawClient>> clients;
  // The connections are opened before the clock starts, so the time to connect does not count
  // towards the total.
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<test::RawClient>(plc.port()));
  // There is one slot per read, sized before the threads start. Client i stores read r at 2 * i +
  // r, so client 2's second read goes to slot 5. No two threads share an element, and the vector
  // never grows, so no lock is needed.
  std::vector<double> took(6, 0);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop changes i while the thread runs. What is
    // captured by reference outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      for (int r = 0; r < 2; ++r) {
        auto begun = std::chrono::steady_clock::now();
        clients[static_cast<size_t>(i)]->Read(0, 5);
        took[static_cast<size_t>(2 * i + r)] = test::MsSince(begun);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  double all = test::MsSince(start);
  for (double ms : took) EXPECT_GE(ms, 290);
  // Side by side, each client needs 2 * 300 = 600 ms. One after the other, the six reads would
  // need 1800 ms. The limit of 850 ms leaves room for a slow machine and still tells the two
  // apart.
  EXPECT_LT(all, 2 * 300 + 250) << "the connections waited for each other";
}

TEST(PlcSimProgramTest, ServesAsManyRequestsOfAConnectionAtOnceAsItsInFlightSays) {
  // Given --delay-ms 300 and four requests sent together on one connection, all four
  // should be answered after one delay with --in-flight 4, two after each of two delays
  // with --in-flight 2; the answers in the order the requests came.
  struct Case {
    const char* in_flight;
    // With 2 in flight, requests 1 and 2 are answered after 300 ms. Requests 3 and 4 start only
    // then and are answered after 600 ms, hence 1, 1, 2, 2.
    int delays[4];  // after how many delays each answer comes
  } cases[] = {{"4", {1, 1, 1, 1}}, {"2", {1, 1, 2, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in_flight);
    TempDir dir;
    test::PlcSim plc(dir, {"--delay-ms", "300", "--in-flight", c.in_flight, "--station", "M1:1"});
    ASSERT_NE(0, plc.port());
    // A plain socket lets four requests go out in one send, before any answer is read.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(plc.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    std::vector<uint8_t> requests;
    for (uint8_t id = 1; id <= 4; ++id) {
      // One Modbus TCP request of 12 bytes: transaction number (id in the low byte), protocol 0,
      // length 6 for the bytes that follow, unit 1, the function, start address 0 and a count of 5
      // registers.
      for (uint8_t b : {uint8_t{0}, id, uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{6}, uint8_t{1},
                        uint8_t{MODBUS_FC_READ_HOLDING_REGISTERS}, uint8_t{0}, uint8_t{0},
                        uint8_t{0}, uint8_t{5}}) {
        requests.push_back(b);
      }
    }
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(static_cast<ssize_t>(requests.size()),
              send(fd, requests.data(), requests.size(), MSG_NOSIGNAL));
    for (int k = 0; k < 4; ++k) {
      uint8_t answer[19];  // header, function, byte count, five registers
      size_t got = 0;
      // TCP keeps no message borders, so one recv may bring part of an answer. Asking only for the
      // bytes still lacking (19 = 7 + 1 + 1 + 10 in all) leaves the next answer in the socket. A
      // result of 0 or less means a closed connection or an error and ends the test.
      while (got < sizeof answer) {
        ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
      }
      const double ms = test::MsSince(start);
      // Byte 1 is the low byte of the transaction number, which the answer repeats from its
      // request. Answer k must therefore carry k + 1.
      EXPECT_EQ(k + 1, answer[1]) << "answer " << k;
      // One delay allows 290 to 550 ms and two allow 590 to 850 ms. The ranges do not overlap, so
      // an answer that comes a delay early or late fails.
      EXPECT_GE(ms, 300.0 * c.delays[k] - 10) << "answer " << k;
      EXPECT_LT(ms, 300.0 * c.delays[k] + 250) << "answer " << k;
    }
    close(fd);
  }
}

TEST(PlcSimProgramTest, ServesAMapWithOtherArrayLengthsAndItsProgramUsesThem) {
  // Given the map of one station with Data arrays of 60 and Hand arrays of 12, the
  // program should acknowledge a 60-element array into its counter and send records
  // of 60 and 12 elements, counter first; and generate the same map itself.
  TempDir dir;
  std::vector<modbus::TagRow> rows;
  std::string error;
  runtime::TagMapLayout layout;
  layout.data_length = 60;
  layout.hand_length = 12;
  ASSERT_TRUE(runtime::StationTagMap({{"M1", 1, 0}}, rows, error, layout)) << error;
  test::WriteFile(dir.File("tags.csv"), modbus::FormatTagMap(rows));
  // The first run serves the file, the second generates its map from the lengths. The client uses
  // the rows built above in both, so the second run passes only if the generated map puts the
  // variables used here at the same places.
  for (const std::vector<std::string>& map :
       {std::vector<std::string>{"--tag-map", dir.File("tags.csv")},
        std::vector<std::string>{"--data-length", "60", "--hand-length", "12"}}) {
    std::vector<std::string> args = map;
    args.insert(args.end(), {"--station", "M1:1", "--send-every", "0.2"});
    test::PlcSim plc(dir, args);
    ASSERT_NE(0, plc.port());
    modbus::ModbusConfig config = test::LocalConfig(plc.port(), rows);
    config.image_max_age_ms = 0;
    modbus::ModbusLink link(config);
    StationNames v = StationNames::For("M1", 1);
    std::vector<int16_t> record(60, 5);
    // Element 0 is the record's counter. The station program should copy this 17 into data_zsauf
    // as its acknowledgement.
    record[0] = 17;
    link.Write(v.data_zs, Value::Int16Array(record));
    Value acknowledged, sent;
    auto start = std::chrono::steady_clock::now();
    // Acknowledging and sending happen in the simulator's own time, so both are polled every 50
    // ms. After 5 s the loop gives up and the checks below report what was read last.
    while (test::MsSince(start) < 5000) {
      acknowledged = link.Read(v.data_zsauf);
      sent = link.Read(v.hand_vs);
      if (acknowledged == Value::Int16(17) && sent.NumberAt(0) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(Value::Int16(17), acknowledged) << map[0];
    EXPECT_EQ(12, sent.Count()) << map[0];
    EXPECT_EQ(link.Read(v.hand_vsauf).ToDouble(), sent.NumberAt(0)) << map[0];
    Value data = link.Read(v.data_vs);
    EXPECT_EQ(60, data.Count());
    // Index 59 is the last of 60 elements, so a program that filled only a shorter record would
    // leave it at 0.
    EXPECT_NE(0, data.NumberAt(59)) << data.Describe();
  }
}

TEST(PlcSimProgramTest, ABadMapOrATakenPortEndsItWithAMessage) {
  // Given a map with a bad row, it should exit 2 naming file, line and column; given
  // a port another simulator holds, exit 1 naming the address.
  TempDir dir;
  test::WriteFile(dir.File("bad.csv"), "A,1,holding,0,int16,0\n");
  ChildProcess bad(test::kPlcSim, {"--tag-map", dir.File("bad.csv")}, dir);
  EXPECT_EQ(2, bad.Wait(std::chrono::seconds(5)));
  EXPECT_EQ("varkelon-plc-sim: " + dir.File("bad.csv") +
                ":1:21: count '0' is not a number from 1 to 65536\n",
            bad.Err());

  test::PlcSim first(dir, {});
  ASSERT_NE(0, first.port());
  TempDir other;
  // The first simulator runs until the end of the test, so the port it reports is still held when
  // the second one asks for it.
  ChildProcess second(test::kPlcSim, {"--listen", "127.0.0.1:" + std::to_string(first.port())},
                      other);
  EXPECT_EQ(1, second.Wait(std::chrono::seconds(5)));
  EXPECT_EQ("varkelon-plc-sim: cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                ": Address already in use\n",
            second.Err());
}

}  // namespace
}  // namespace vk::plcsim
