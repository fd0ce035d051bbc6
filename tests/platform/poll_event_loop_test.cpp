// The toolkit-free event loop: sockets of a socket pair, timers and posted tasks, each
// run from the loop only and in the order the contract gives.

#include "platform/poll_event_loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Two connected sockets, closed at the end.
struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd)); }
  ~SocketPair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void Send(const char* text) { ASSERT_GT(::write(fd[1], text, 1), 0); }
  void Drain() {
    char buffer[64];
    while (::recv(fd[0], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
  }
};

TEST(PollEventLoopTest, ASocketIsReadableWhenDataWaitsAndWritableOnlyWhileAskedFor) {
  // Given a watched socket, nothing should fire until data waits; then readable; a
  // writable socket should be told only while SetWantWrite(true); the handler runs from
  // the loop's pass, never from Watch or SetWantWrite.
  PollEventLoop loop;
  SocketPair pair;
  std::vector<unsigned> seen;
  auto watch = loop.Watch(pair.fd[0], [&](unsigned ready) {
    seen.push_back(ready);
    pair.Drain();
  });
  loop.RunOnce(0ms);
  EXPECT_TRUE(seen.empty());
  pair.Send("x");
  watch->SetWantWrite(true);
  EXPECT_TRUE(seen.empty()) << "ran inside a call";
  loop.RunOnce(1000ms);
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(EventLoop::kReadable | EventLoop::kWritable, seen[0]);
  watch->SetWantWrite(false);
  pair.Send("y");
  loop.RunOnce(1000ms);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(unsigned{EventLoop::kReadable}, seen[1]);
  watch.reset();
  pair.Send("z");
  loop.RunOnce(20ms);
  EXPECT_EQ(2u, seen.size()) << "a dropped watch fired";
}

TEST(PollEventLoopTest, AHandlerMayDropItsOwnWatchAndOnesThatWouldRunAfterIt) {
  // Given two watched sockets ready in the same pass, the first handler dropping both
  // watches should leave the second unrun, and nothing fires later.
  PollEventLoop loop;
  SocketPair a, b;
  std::unique_ptr<EventLoop::SocketWatch> first, second;
  int ran = 0;
  first = loop.Watch(a.fd[0], [&](unsigned) {
    ++ran;
    first.reset();
    second.reset();
  });
  second = loop.Watch(b.fd[0], [&](unsigned) {
    ++ran;
    first.reset();
    second.reset();
  });
  a.Send("x");
  b.Send("x");
  loop.RunOnce(1000ms);
  EXPECT_EQ(1, ran);
  loop.RunOnce(20ms);
  EXPECT_EQ(1, ran);
}

TEST(PollEventLoopTest, TimersFireOnceInTheOrderTheyFallDueAndCanBeMovedOrStopped) {
  // Given timers started at 30, 10 and 20 ms, one moved from 5 to 40 ms and one
  // stopped, they should fire once each in due order, never before their time.
  PollEventLoop loop;
  std::vector<std::string> fired;
  Clock::time_point start = Clock::now();
  std::vector<Clock::duration> at;
  auto make = [&](const char* name) {
    return loop.MakeTimer([&, name] {
      fired.push_back(name);
      at.push_back(Clock::now() - start);
    });
  };
  auto t30 = make("30"), t10 = make("10"), t20 = make("20"), moved = make("40"),
       stopped = make("x");
  t30->StartIn(30ms);
  t10->StartIn(10ms);
  t20->StartIn(20ms);
  moved->StartIn(5ms);
  moved->StartIn(40ms);
  stopped->StartIn(15ms);
  stopped->Stop();
  EXPECT_TRUE(t10->Active());
  EXPECT_FALSE(stopped->Active());
  EXPECT_TRUE(loop.RunUntil([&] { return fired.size() == 4; }, 2000ms));
  loop.RunOnce(30ms);
  EXPECT_EQ((std::vector<std::string>{"10", "20", "30", "40"}), fired);
  const std::chrono::milliseconds due[] = {10ms, 20ms, 30ms, 40ms};
  for (size_t i = 0; i < at.size(); ++i) EXPECT_GE(at[i], due[i]) << fired[i];
  EXPECT_FALSE(t10->Active());
}

TEST(PollEventLoopTest, TasksRunInOrderAndWhatTheyPostWaitsForTheNextPass) {
  // Given two posted tasks, the first posting a third, a pass should run the two in
  // order and the third in the next pass; a pass that holds the tasks runs none.
  PollEventLoop loop;
  std::vector<int> ran;
  loop.Post([&] {
    ran.push_back(1);
    loop.Post([&] { ran.push_back(3); });
  });
  loop.Post([&] { ran.push_back(2); });
  loop.RunOnce(0ms, false);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(2u, loop.Pending());
  auto started = Clock::now();
  loop.RunOnce(5000ms);  // tasks waiting: no wait
  EXPECT_LT(Clock::now() - started, 1000ms);
  EXPECT_EQ((std::vector<int>{1, 2}), ran);
  loop.RunOnce(0ms);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), ran);
  EXPECT_FALSE(loop.RunUntil([] { return false; }, 30ms));
}

}  // namespace
}  // namespace vk::test
