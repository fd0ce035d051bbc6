// The OPC UA session against real servers: varkelon-plc-sim --opcua (open62541) and
// node-opcua (tests/opcua/peer.js), each a process of its own on a free port, the
// client driven on the test's event loop.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/opcua/errors.h"
#include "platform/opcua/opcua_plc.h"
#include "platform/opcua/opcua_servers.h"
#include "platform/runtime_error.h"
#include "runtime/opcua/station_node_map.h"
#include "test.h"

namespace vk::opcua {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

const StationNames kM1 = StationNames::For("M1", 1);

/// The config of the generated map for M1:1 (and the heartbeat) at `endpoint`.
OpcUaConfig StationConfig(const std::string& endpoint) {
  OpcUaConfig c;
  c.endpoint = endpoint;
  runtime::TagMapLayout layout;
  layout.heartbeat = "Ch1.Varkelon_heartbeat";
  c.nodes = runtime::StationNodeMap({{"M1", 1, 0}}, layout);
  c.counted = runtime::CountedNodes(c.nodes);
  c.heartbeat = layout.heartbeat;
  return c;
}

/// Runs `call`; the error it raised (number 0 when it raised none).
RuntimeError Failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const RuntimeError& e) {
    return e;
  }
  return RuntimeError(0, "");
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class OpcUaLinkTest : public ::testing::Test {
 protected:
  /// Runs the loop until `done` or `limit_ms`; whether it got done.
  bool RunUntil(const std::function<bool()>& done, double limit_ms) {
    Clock::time_point start = Clock::now();
    while (MsSince(start) < limit_ms) {
      if (done()) return true;
      loop.Run(20);
    }
    return done();
  }
  /// Whether a read of `name` succeeds now.
  bool Reads(OpcUaLink& link, const std::string& name) {
    try {
      link.Read(name);
      return true;
    } catch (const RuntimeError&) {
      return false;
    }
  }

  test::TempDir dir;
  test::PollLoop loop;
};

TEST_F(OpcUaLinkTest, ReadsAndWritesEveryTypeOfTheMap) {
  // Given a server holding a node of every type, each value written should be what the
  // server holds (as a client of its own reads it) and what the link reads back, in the
  // value kind of the type; an array written short keeps its other elements.
  const std::string map = dir.File("types.csv");
  test::WriteFile(map,
                  "name,namespace,node,type,count\n"
                  "i16,urn:t,s=T.I16,Int16,1\nu16,urn:t,s=T.U16,UInt16,1\n"
                  "i32,urn:t,i=4711,Int32,1\nu32,urn:t,s=T.U32,UInt32,1\n"
                  "f,urn:t,s=T.F,Float,1\nd,urn:t,s=T.D,Double,1\n"
                  "a,urn:t,s=T.A,Int16,5\n");
  test::OpcUaSim sim(dir, {"--node-map", map});
  OpcUaConfig c;
  c.endpoint = sim.endpoint();
  c.nodes = ReadNodeMapFile(map).rows;
  OpcUaLink link(c, loop);
  static const struct {
    const char* name;
    Value written;
    Value read;
  } cases[] = {
      {"i16", Value::Int16(-32768), Value::Int16(-32768)},
      {"u16", Value::Int32(65535), Value::Int32(65535)},
      {"i32", Value::Double(-2147483648.0), Value::Int32(-2147483647 - 1)},
      {"u32", Value::Double(4294967295.0), Value::Double(4294967295.0)},
      {"f", Value::Double(0.5), Value::Single(0.5f)},
      {"d", Value::Double(1e300), Value::Double(1e300)},
      {"a", Value::Int16Array({1, 2, 3, 4, 5}), Value::Int16Array({1, 2, 3, 4, 5})},
      {"a", Value::Int16Array({9, 8}), Value::Int16Array({9, 8, 3, 4, 5})},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    link.Write(cases[i].name, cases[i].written);
    EXPECT_EQ(cases[i].read, link.Read(cases[i].name)) << link.Read(cases[i].name).Describe();
  }
  test::RawOpcUa raw(sim.endpoint());
  EXPECT_EQ((std::vector<double>{9, 8, 3, 4, 5}), raw.Read("urn:t", "s=T.A"));
  EXPECT_EQ(std::vector<double>{-2147483648.0}, raw.Read("urn:t", "i=4711"));
  // What no type holds is refused before anything is sent.
  EXPECT_EQ(err::kOverflow, Failure([&] { link.Write("u16", Value::Int32(-1)); }).number());
  EXPECT_EQ(err::kSubscript, Failure([&] {
                               link.Write("a", Value::Int16Array({1, 2, 3, 4, 5, 6}));
                             }).number());
  EXPECT_EQ(err::kTypeMismatch, Failure([&] { link.Write("a", Value::Int16(1)); }).number());
}

TEST_F(OpcUaLinkTest, ABadStatusCodeIsAFaultWithTheCodesName) {
  // Given nodes node-opcua refuses (one read-only, one of another type than the map
  // says, one not there, one of a namespace the server lacks), each write should raise
  // with the code's name (or the missing namespace and those there are) and name the
  // variable; the others go on working.
  const std::string served = dir.File("served.csv");
  test::WriteFile(served,
                  "name,namespace,node,type,count\n"
                  "ok,urn:t,s=T.Ok,Int16,1\nro,urn:t,s=T.ReadOnly,Int16,1\n"
                  "typed,urn:t,s=T.Typed,Int16,1\n");
  test::NodeOpcUaPeer peer(dir, served);
  OpcUaConfig c;
  c.endpoint = peer.endpoint();
  c.nodes = ParseNodeMap(
                "ok,urn:t,s=T.Ok,Int16,1\nro,urn:t,s=T.ReadOnly,Int16,1\n"
                "typed,urn:t,s=T.Typed,Int32,1\ngone,urn:t,s=T.Gone,Int16,1\n"
                "elsewhere,urn:other,s=T.Ok,Int16,1\n",
                "map")
                .rows;
  OpcUaLink link(c, loop);
  static const struct {
    const char* name;
    int32_t number;
    const char* says;
  } cases[] = {
      {"ro", opcuaerr::kRefused, "BadNotWritable"},
      {"typed", opcuaerr::kRefused, "BadTypeMismatch"},
      {"gone", opcuaerr::kRefused, "BadNodeIdUnknown"},
      {"elsewhere", opcuaerr::kRefused, "the server has no namespace 'urn:other' (it has "},
  };
  for (const auto& k : cases) {
    RuntimeError e = Failure([&] { link.Write(k.name, Value::Int16(7)); });
    EXPECT_EQ(k.number, e.number()) << k.name << ": " << e.description();
    EXPECT_TRUE(Has(e.description(), k.says)) << e.description();
    EXPECT_TRUE(Has(e.description(), k.name)) << e.description();
    EXPECT_EQ(kSource, e.source());
  }
  link.Write("ok", Value::Int16(7));
  EXPECT_EQ(Value::Int16(7), link.Read("ok"));
  EXPECT_TRUE(link.up());
}

TEST_F(OpcUaLinkTest, TheImageFollowsTheSubscriptionAndIsBackAfterARestart) {
  // Given the sim's PLC program and scalars read from the image, a change another
  // client writes should reach the image without a request of the link; after the
  // server restarts, a new session with its subscription should be made by the next
  // read, and changes should again arrive by notification alone.
  test::OpcUaSim sim(dir, {"--station", "M1:1", "--heartbeat", "--send-every", "3600"});
  OpcUaConfig c = StationConfig(sim.endpoint());
  OpcUaLink link(c, loop);
  OpcUaLink other(c, loop);  // another client of the same server
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(
        RunUntil([&] { return Reads(link, kM1.status) && Reads(other, kM1.status); }, 8000));
    EXPECT_EQ(round, link.stats().sessions);
    for (int16_t code : {3, 4}) {
      other.Write(kM1.status, Value::Int16(code));
      const int64_t requests = link.stats().requests;
      EXPECT_TRUE(RunUntil([&] { return link.Read(kM1.status) == Value::Int16(code); }, 3000));
      EXPECT_EQ(requests, link.stats().requests) << "read by a request, not notified";
    }
    if (round == 1) {
      sim.Kill();
      loop.Run(200);
      sim.Start();
    }
  }
  EXPECT_GT(link.stats().notifications, 2);
  EXPECT_GT(link.stats().image_reads, 2);
}

TEST_F(OpcUaLinkTest, ASubscriptionTheServerEndsIsMadeAnewOnTheSameSession) {
  // Given node-opcua ending every subscription while the session lives, the link should
  // make its subscription anew on the same session and be fed by it again: a value
  // another client writes reaches the image by notification alone.
  const std::string map = dir.File("nodes.csv");
  std::string error;
  ASSERT_TRUE(runtime::WriteStationNodeMap({{"M1", 1, 0}}, map, "test", error)) << error;
  test::NodeOpcUaPeer peer(dir, map);
  OpcUaConfig c = StationConfig(peer.endpoint());
  c.heartbeat.clear();
  c.nodes = ReadNodeMapFile(map).rows;
  std::vector<LinkEvent> events;
  OpcUaLink link(c, loop);
  link.on_event = [&](const LinkEvent& e) { events.push_back(e); };
  OpcUaLink other(c, loop);
  ASSERT_TRUE(RunUntil([&] { return Reads(link, kM1.status) && Reads(other, kM1.status); }, 15000));
  peer.EndSubscriptions();
  ASSERT_TRUE(RunUntil(
      [&] {
        for (const LinkEvent& e : events) {
          if (e.kind == LinkEvent::Kind::Resubscribed) return true;
        }
        return false;
      },
      8000))
      << peer.Out();
  EXPECT_EQ(1, link.stats().sessions);
  other.Write(kM1.status, Value::Int16(4));
  const int64_t requests = link.stats().requests;
  EXPECT_TRUE(RunUntil([&] { return link.Read(kM1.status) == Value::Int16(4); }, 3000));
  EXPECT_EQ(requests, link.stats().requests) << "read by a request, not notified";
  EXPECT_EQ(
      "the subscription of the session with " + peer.endpoint() + " went silent; it is made anew",
      events.back().Text());
}

TEST_F(OpcUaLinkTest, AHungServerCostsOneTimeOutThenCallsFailAtOnce) {
  // Given a session up and then a frozen server, the first call should wait one request
  // time-out and say the PLC is not answering; the calls after it should fail at once
  // until the server answers again, once it runs (with a new session: open62541 closes
  // the channel at the late answer).
  test::OpcUaSim sim(dir, {"--station", "M1:1"});
  OpcUaConfig c = StationConfig(sim.endpoint());
  c.request_timeout_ms = 300;
  c.image_max_age_ms = 600;
  c.publishing_interval_ms = 50;
  OpcUaLink link(c, loop);
  ASSERT_TRUE(RunUntil([&] { return Reads(link, kM1.status); }, 8000));
  sim.Pause();
  Clock::time_point start = Clock::now();
  RuntimeError first = Failure([&] { link.Write(kM1.status, Value::Int16(2)); });
  const double waited = MsSince(start);
  EXPECT_EQ(opcuaerr::kTimeOut, first.number()) << first.description();
  EXPECT_TRUE(Has(first.description(), "PLC not answering: " + sim.endpoint() +
                                           ": no answer within 300 ms to the write of"))
      << first.description();
  EXPECT_GE(waited, 250);
  EXPECT_LT(waited, 1500);
  for (int i = 0; i < 20; ++i) {
    start = Clock::now();
    RuntimeError e = Failure([&] { link.Read(kM1.status); });
    EXPECT_EQ(opcuaerr::kNotAnswering, e.number()) << e.description();
    EXPECT_LT(MsSince(start), 50);
  }
  EXPECT_FALSE(link.up());
  loop.Run(1000);  // the subscription goes silent meanwhile
  EXPECT_EQ(opcuaerr::kNotAnswering, Failure([&] { link.Read(kM1.status); }).number());
  sim.Resume();
  EXPECT_TRUE(RunUntil([&] { return Reads(link, kM1.status); }, 5000));
  EXPECT_TRUE(link.up());
}

TEST_F(OpcUaLinkTest, AGoneServerIsNotReachableAndHeldOffForASecond) {
  // Given no server on the port, a call should fail with "PLC not reachable" naming the
  // endpoint, the calls in the second after it at once without another attempt, and the
  // first call after that second should try again.
  OpcUaConfig c = StationConfig("opc.tcp://127.0.0.1:" + std::to_string(test::FreeLoopbackPort()));
  OpcUaLink link(c, loop);
  RuntimeError e = Failure([&] { link.Read(kM1.status); });
  EXPECT_EQ(opcuaerr::kNotReachable, e.number());
  EXPECT_EQ(0u, e.description().rfind("PLC not reachable: " + c.endpoint + ": ", 0))
      << e.description();
  EXPECT_TRUE(Has(e.description(), "(the read of " + kM1.status + ")")) << e.description();
  for (int i = 0; i < 10; ++i) {
    Clock::time_point start = Clock::now();
    EXPECT_EQ(opcuaerr::kNotReachable,
              Failure([&] { link.Write(kM1.status, Value::Int16(1)); }).number());
    EXPECT_LT(MsSince(start), 50);
  }
  EXPECT_EQ(1, link.stats().attempts);
  loop.Run(kHoldOffMs + 100);
  Failure([&] { link.Read(kM1.status); });
  EXPECT_EQ(2, link.stats().attempts);
}

TEST_F(OpcUaLinkTest, AnUntrustedServerCertificateIsRefusedWithTheFileToPutItIn) {
  // Given a server whose certificate is not in the trust list, the session should be
  // refused with the certificate's subject and thumbprint and the file of the trust list
  // to put it in, a copy of it beside; once it is there, the next attempt should make a
  // signed and encrypted session, with a user and password the server checks.
  const std::string pki = dir.File("pki");
  fs::create_directories(pki + "/trusted");
  ASSERT_TRUE(
      test::MakeCertificate(pki, "server", "varkelon-plc-sim test", "urn:varkelon:plc-sim"));
  ASSERT_TRUE(test::MakeCertificate(pki, "client", "varkelon-host test", "urn:varkelon:host"));
  test::WriteFile(dir.File("password"), "s3cret\n");
  test::OpcUaSim sim(
      dir, {"--station", "M1:1", "--certificate", pki + "/server.der", "--private-key",
            pki + "/server.key.pem", "--user", "line3", "--password-file", dir.File("password")});
  OpcUaConfig c = StationConfig(sim.endpoint());
  c.security_mode = SecurityMode::SignAndEncrypt;
  c.security_policy = "Basic256Sha256";
  c.certificate_file = pki + "/client.der";
  c.private_key_file = pki + "/client.key.pem";
  c.trust_list_folder = pki + "/trusted";
  c.rejected_folder = pki + "/rejected";
  c.user = "line3";
  c.password = "s3cret";
  std::string subject, thumbprint, der;
  ASSERT_TRUE(DescribeCertificate(test::ReadFile(pki + "/server.der"), subject, thumbprint, der));
  {
    OpcUaLink link(c, loop);
    RuntimeError e = Failure([&] { link.Read(kM1.status); });
    EXPECT_EQ(opcuaerr::kNotReachable, e.number());
    const std::string file = pki + "/trusted/" + thumbprint + ".der";
    for (const std::string& part : std::vector<std::string>{
             "the server's certificate is not trusted (BadCertificateUntrusted)",
             "subject 'CN=varkelon-plc-sim test, O=Varkelon tests'",
             "SHA-1 thumbprint " + thumbprint, "to trust it, put it into " + file,
             "(a copy is in " + pki + "/rejected/" + thumbprint + ".der)"}) {
      EXPECT_TRUE(Has(e.description(), part)) << e.description() << "\nlacks: " << part;
    }
    fs::copy_file(pki + "/rejected/" + thumbprint + ".der", file);
    loop.Run(kHoldOffMs + 100);
    link.Write(kM1.status, Value::Int16(3));
    EXPECT_EQ(Value::Int16(3), link.Read(kM1.status));
  }
  c.password = "wrong";
  OpcUaLink refused(c, loop);
  RuntimeError e = Failure([&] { refused.Read(kM1.status); });
  EXPECT_EQ(opcuaerr::kNotReachable, e.number());
  EXPECT_TRUE(Has(e.description(), "the user line3 was refused")) << e.description();
  EXPECT_FALSE(Has(e.description(), "wrong"));
}

TEST_F(OpcUaLinkTest, TheHeartbeatCountsUpInThePlc) {
  // Given the map's heartbeat, each Beat should write the next count, as the server holds.
  test::OpcUaSim sim(dir, {"--station", "M1:1", "--heartbeat"});
  OpcUaLink link(StationConfig(sim.endpoint()), loop);
  test::RawOpcUa raw(sim.endpoint());
  for (double beat : {1, 2, 3}) {
    EXPECT_TRUE(link.Beat());
    EXPECT_EQ(std::vector<double>{beat},
              raw.Read(runtime::kDefaultNamespace, "s=Varkelon.Heartbeat"));
  }
  EXPECT_EQ(3, link.stats().beats);
}

}  // namespace
}  // namespace vk::opcua
