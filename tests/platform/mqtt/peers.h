#pragma once

// Helpers of the tests that put the MQTT backend under faults: a TCP proxy the test
// owns between the backend and its broker (it can slow the broker's bytes down or cut
// the cable: drop everything both ways), and a client on libmosquitto's own thread
// that publishes many messages at once (a neighbour on the broker).

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"

namespace vk::test {

/// Listens on a free port of 127.0.0.1 and forwards each connection to the broker's
/// port. `bytes_per_second` (0: no limit) slows what the broker sends; Cut() holds
/// everything both ways (the bytes stay in the proxy, as on a pulled cable: nothing
/// arrives, nothing is refused) until Mend(); Cut(n) only the n-th connection accepted
/// (from 0).
class Proxy {
 public:
  explicit Proxy(int broker_port, size_t bytes_per_second = 0)
      : broker_port_(broker_port), rate_(bytes_per_second) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(listen_fd_, 16) == 0 &&
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Proxy() {
    stop_ = true;
    thread_.join();
    for (Pair& p : pairs_) {
      ::close(p.client);
      ::close(p.broker);
    }
    ::close(listen_fd_);
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  int port() const { return port_; }
  void Cut() { cut_ = true; }
  void Mend() { cut_ = false; }
  void Cut(int accepted) { cut_one_ = accepted; }
  void Mend(int) { cut_one_ = -1; }

 private:
  struct Pair {
    int client, broker;
    std::string to_client, to_broker;
    int number;  // in the order accepted
  };

  static int ConnectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void Run() {
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    double budget = 0;
    char buffer[65536];
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.broker, POLLIN, 0});
      }
      ::poll(fds.data(), fds.size(), 5);
      if ((fds[0].revents & POLLIN) != 0) {
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        int upstream = client >= 0 ? ConnectTo(broker_port_) : -1;
        if (upstream >= 0) {
          pairs_.push_back({client, upstream, {}, {}, accepted_++});
        } else if (client >= 0) {
          ::close(client);
        }
        continue;
      }
      auto now = Clock::now();
      budget += std::chrono::duration<double>(now - last).count() * static_cast<double>(rate_);
      budget = std::min(budget, static_cast<double>(rate_) / 10 + 1);
      last = now;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        Pair& p = pairs_[i];
        bool closed = false;
        for (int side = 0; side < 2; ++side) {
          if ((fds[1 + 2 * i + static_cast<size_t>(side)].revents & (POLLIN | POLLHUP)) == 0) {
            continue;
          }
          ssize_t n = ::recv(side == 0 ? p.client : p.broker, buffer, sizeof buffer, MSG_DONTWAIT);
          if (n <= 0) {
            closed = true;
            break;
          }
          (side == 0 ? p.to_broker : p.to_client).append(buffer, static_cast<size_t>(n));
        }
        if (closed) {
          ::close(p.client);
          ::close(p.broker);
          pairs_.erase(pairs_.begin() + static_cast<long>(i));
          break;
        }
        if (cut_ || cut_one_ == p.number) continue;  // held, as a network would resend them
        Send(p.broker, p.to_broker, p.to_broker.size());
        size_t allowed = rate_ == 0 ? p.to_client.size()
                                    : std::min(p.to_client.size(), static_cast<size_t>(budget));
        size_t sent = Send(p.client, p.to_client, allowed);
        if (rate_ != 0) budget -= static_cast<double>(sent);
      }
    }
  }

  static size_t Send(int fd, std::string& pending, size_t most) {
    if (most == 0) return 0;
    ssize_t n = ::send(fd, pending.data(), most, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return 0;
    pending.erase(0, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }

  const int broker_port_;
  const size_t rate_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<Pair> pairs_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<int> cut_one_{-1};
  int accepted_ = 0;
  std::thread thread_;
};

/// Publishes `count` messages with QoS 1 on the topics `topic_of(i)`, `payload` each,
/// retained when asked, through a libmosquitto client on its own thread; true once the
/// broker acknowledged them all (within `limit`).
template <class TopicOf>
bool PublishMany(const Broker& broker, int count, TopicOf topic_of, const std::string& payload,
                 bool retain, std::chrono::seconds limit = std::chrono::seconds(60)) {
  mosquitto_lib_init();
  struct State {
    std::atomic<int> acked{0};
    std::atomic<bool> connected{false};
  } state;
  mosquitto* m = mosquitto_new(nullptr, true, &state);
  mosquitto_connect_callback_set(
      m, [](mosquitto*, void* s, int rc) { static_cast<State*>(s)->connected = rc == 0; });
  mosquitto_publish_callback_set(m,
                                 [](mosquitto*, void* s, int) { ++static_cast<State*>(s)->acked; });
  mosquitto_max_inflight_messages_set(m, 100);
  bool ok = mosquitto_connect(m, "127.0.0.1", broker.port(), 30) == MOSQ_ERR_SUCCESS &&
            mosquitto_loop_start(m) == MOSQ_ERR_SUCCESS;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (ok && !state.connected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (int i = 0; ok && i < count; ++i) {
    const std::string topic = topic_of(i);
    ok = mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                           payload.data(), 1, retain) == MOSQ_ERR_SUCCESS;
  }
  while (ok && state.acked < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ok = ok && state.acked >= count;
  mosquitto_disconnect(m);
  mosquitto_loop_stop(m, false);
  mosquitto_destroy(m);
  return ok;
}

}  // namespace vk::test
