// The HTTP service in the test's own process: routes, methods and limits, over real
// sockets on 127.0.0.1.

#include "service/http_service.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/stamp_fixture.h"
#include "http_client.h"
#include "qt_app.h"
#include "service/station_metrics.h"

namespace vk::service {
namespace {

using namespace std::chrono_literals;
using test::BodyOf;
using test::HeaderOf;
using test::RawHttpClient;
using test::StatusOf;

class HttpServiceTest : public test::StampTest {
 protected:
  void Start(HttpLimits limits = {}) {
    monitor.Add("M1_StampInspection_3", *stamp, surface);
    http = std::make_unique<HttpService>(monitor, limits);
    std::string error;
    ASSERT_TRUE(http->Listen({"127.0.0.1", 0}, error)) << error;
    ASSERT_NE(0, http->Port());
  }
  void TearDown() override {
    http.reset();
    test::StampTest::TearDown();
  }
  std::unique_ptr<RawHttpClient> Client() {
    return std::make_unique<RawHttpClient>(http->Port(), [] { QCoreApplication::processEvents(); });
  }
  /// One request on a connection of its own; the whole response.
  std::string Request(const std::string& method, const std::string& path) {
    auto client = Client();
    client->Send(method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    client->ReadResponse();
    return client->received();
  }

  test::ScopedCoreApplication app;
  StationMetrics monitor;
  std::unique_ptr<HttpService> http;
};

TEST_F(HttpServiceTest, AnswersTheFourPathsToGetAndRefusesOtherMethods) {
  // Given a station with status code 2, should answer GET on the four paths with their
  // types (health 503 until the code is 3), 404 elsewhere, and 405 with "Allow: GET"
  // to any other method.
  Start();
  stamp->CurrentValues.StatusCode = 2;
  static const struct {
    const char* method;
    const char* path;
    int status;
    const char* type;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"GET", "/metrics?name=x", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"GET", "/health", 503, "application/json"},
      {"GET", "/stations", 200, "application/json"},
      {"GET", "/settings", 404, "text/plain; charset=utf-8"},
      {"GET", "/metrics/", 404, "text/plain; charset=utf-8"},
      {"POST", "/metrics", 405, "text/plain; charset=utf-8"},
      {"HEAD", "/", 405, "text/plain; charset=utf-8"},
      {"DELETE", "/stations", 405, "text/plain; charset=utf-8"},
      {"PUT", "/health", 405, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    std::string response = Request(c.method, c.path);
    EXPECT_EQ(c.status, StatusOf(response)) << c.method << " " << c.path << "\n" << response;
    EXPECT_EQ(c.type, HeaderOf(response, "Content-Type")) << c.method << " " << c.path;
    EXPECT_EQ("no-store", HeaderOf(response, "Cache-Control")) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_EQ("GET", HeaderOf(response, "Allow")) << c.method;
    }
  }
  stamp->CurrentValues.StatusCode = 3;
  EXPECT_EQ(200, StatusOf(Request("GET", "/health")));
}

TEST_F(HttpServiceTest, ThePageMayRunOnlyItsOwnScriptAndStyle) {
  // Given the page, its policy should allow no source but its own inline script and
  // style (by their hashes) and requests to this host.
  Start();
  std::string response = Request("GET", "/");
  std::string policy = HeaderOf(response, "Content-Security-Policy");
  EXPECT_EQ(0u, policy.find("default-src 'none'; script-src 'sha256-")) << policy;
  EXPECT_NE(std::string::npos, policy.find("style-src 'sha256-")) << policy;
  EXPECT_NE(std::string::npos, policy.find("connect-src 'self'")) << policy;
  EXPECT_EQ(std::string::npos, policy.find("unsafe")) << policy;
  EXPECT_EQ("nosniff", HeaderOf(response, "X-Content-Type-Options"));
  EXPECT_NE(std::string::npos, BodyOf(response).find("fetch(\"/stations\""));
}

TEST_F(HttpServiceTest, KeepsAConnectionForSeveralRequestsWithinTheSizeLimit) {
  // Given a 300-byte limit, two requests of 150 bytes on one connection should both be
  // answered: the limit holds per request, not per connection.
  Start({16, 300, 10000});
  stamp->CurrentValues.StatusCode = 3;
  auto client = Client();
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\n";
  ASSERT_LT(request.size(), 300u);
  for (int i = 0; i < 2; ++i) {
    client->ClearReceived();
    ASSERT_TRUE(client->Send(request)) << i;
    client->ReadResponse();
    EXPECT_EQ(200, StatusOf(client->received())) << i << ": " << client->received();
    EXPECT_FALSE(client->closed()) << i;
  }
}

TEST_F(HttpServiceTest, RefusesARequestThatGrowsPastTheSizeLimitAndServesOnAfterwards) {
  // Given a 512-byte limit, a request with 4 KiB of headers should get 413 and a closed
  // connection; the next connection should be served as before.
  Start({16, 512, 10000});
  auto client = Client();
  client->Send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(4096, 'b'));
  client->ReadUntilClosed(5s);
  EXPECT_EQ(413, StatusOf(client->received())) << client->received();
  EXPECT_TRUE(client->closed());
  EXPECT_EQ(200, StatusOf(Request("GET", "/metrics")));
}

TEST_F(HttpServiceTest, AnswersConnectionsBeyondTheLimitWith503UntilOneCloses) {
  // Given a limit of two connections, a third should get 503 and be closed at once;
  // once one of the two has gone, a new connection should be served.
  Start({2, 8192, 10000});
  auto first = Client();
  auto second = Client();
  first->Send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  first->ReadResponse();  // both are open and known to the server now
  auto third = Client();
  third->ReadUntilClosed(5s);
  EXPECT_EQ(503, StatusOf(third->received())) << third->received();
  EXPECT_TRUE(third->closed());

  second->Close();
  // The server notices the close when its loop runs; a fresh connection then fits.
  std::string response;
  for (int attempt = 0; attempt < 50 && StatusOf(response) != 200; ++attempt) {
    response = Request("GET", "/metrics");
  }
  EXPECT_EQ(200, StatusOf(response)) << response;
}

TEST_F(HttpServiceTest, ClosesAConnectionThatStaysIdleOrSendsNoHttp) {
  // Given a 300 ms idle limit, a connection that sends nothing and one that sends a
  // line that is not HTTP should both be closed, and the service should serve on.
  Start({16, 8192, 300});
  auto silent = Client();
  auto garbage = Client();
  garbage->Send("\x16\x03\x01 not http at all\r\n\r\n");
  auto started = std::chrono::steady_clock::now();
  silent->ReadUntilClosed(5s);
  garbage->ReadUntilClosed(5s);
  EXPECT_TRUE(silent->closed());
  EXPECT_TRUE(garbage->closed());
  EXPECT_EQ("", silent->received());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(200, StatusOf(Request("GET", "/stations")));
}

TEST_F(HttpServiceTest, ARequestThatTricklesInIsCutAtItsDeadline) {
  // Given a 1.5 s deadline for a request and a 10 s idle limit, a client that sends
  // one byte of its head every 200 ms should get 408 and a closed connection about
  // 1.5 s after its first byte: the bytes keep the idle timer, not the deadline. A
  // client that sends its request at once is served meanwhile.
  Start({16, 8192, 10000, 1500, 1000});
  auto slow = Client();
  const std::string head = "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
  const auto started = std::chrono::steady_clock::now();
  for (size_t i = 0; i < 40 && !slow->closed(); ++i) {
    slow->Send(std::string(1, head[i % head.size()]));
    slow->Read([](const std::string& r) { return !r.empty(); }, 200ms);
  }
  slow->ReadUntilClosed(2s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(slow->closed());
  EXPECT_EQ(408, StatusOf(slow->received())) << slow->received();
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 4000ms);
  EXPECT_EQ(200, StatusOf(Request("GET", "/metrics")));
}

TEST_F(HttpServiceTest, SlowClientsThatKeepComingCannotLockOutAWellBehavedOne) {
  // Given four places, taken by clients that send their heads a byte at a time while
  // more such clients keep coming, a client that sends its request at once should get
  // /health and /metrics each time; the slow client that waited longest gives up its
  // place with 503, and one that has just come keeps it.
  Start({4, 8192, 10000, 10000, 300});
  stamp->CurrentValues.StatusCode = 3;
  std::vector<std::unique_ptr<RawHttpClient>> slow;
  const std::string head = "GET /metrics HTTP/1.1\r\nHost: localhost\r\nX-Slow: ";
  auto come = [&] {
    slow.push_back(Client());
    slow.back()->Send(head);
  };
  // A byte from each slow client every 100 ms, the service running meanwhile.
  auto drip = [&](std::chrono::milliseconds for_how_long) {
    const auto end = std::chrono::steady_clock::now() + for_how_long;
    while (std::chrono::steady_clock::now() < end) {
      for (auto& c : slow) c->Send("x");
      const auto next = std::chrono::steady_clock::now() + 100ms;
      while (std::chrono::steady_clock::now() < next) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(2ms);
      }
    }
  };
  for (int i = 0; i < 4; ++i) come();
  drip(500ms);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    come();  // takes the place of the one that waited longest
    drip(100ms);
    EXPECT_EQ(200, StatusOf(Request("GET", "/health")));
    EXPECT_EQ(200, StatusOf(Request("GET", "/metrics")));
    drip(400ms);
  }
  // The first ones were replaced, in the order they came; the last one still waits.
  slow.front()->ReadUntilClosed(3s);
  EXPECT_TRUE(slow.front()->closed());
  EXPECT_EQ(503, StatusOf(slow.front()->received())) << slow.front()->received();
  slow.back()->Read([](const std::string& r) { return !r.empty(); }, 200ms);
  EXPECT_FALSE(slow.back()->closed());
  EXPECT_EQ("", slow.back()->received());
}

TEST_F(HttpServiceTest, SaysWhyItCannotListen) {
  // Given an address in use, a second service should fail with the address in the
  // message.
  Start();
  HttpService second(monitor);
  std::string error;
  EXPECT_FALSE(second.Listen({"127.0.0.1", http->Port()}, error));
  EXPECT_NE(std::string::npos,
            error.find("cannot listen on 127.0.0.1:" + std::to_string(http->Port())))
      << error;
}

}  // namespace
}  // namespace vk::service
