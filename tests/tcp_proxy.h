#pragma once

// A TCP proxy of the test's own on 127.0.0.1, in front of one server port: what a host
// sends through it reaches the server and back, until the test pulls the cable (Cut),
// from when on every byte either way is silently dropped, the connections left open,
// as a cable pulled between a computer and its network; Join puts it back. Only the
// connections through this proxy are touched.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace vk::test {

class TcpProxy {
 public:
  explicit TcpProxy(int target_port) : target_(target_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listen_, 16) == 0 &&
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~TcpProxy() {
    stop_ = true;
    thread_.join();
    for (auto& [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    for (int fd : held_) ::close(fd);
    ::close(listen_);
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  /// Every byte from now on is dropped, both ways.
  void Cut() { cut_ = true; }
  void Join() { cut_ = false; }

 private:
  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (auto& [a, b] : pairs_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) Accept();
      std::vector<size_t> ended;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        auto [a, b] = pairs_[i];
        if (i * 2 + 2 >= fds.size()) break;  // accepted in this pass
        if (!Move(fds[i * 2 + 1], a, b) || !Move(fds[i * 2 + 2], b, a)) ended.push_back(i);
      }
      for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
        ::close(pairs_[*it].first);
        ::close(pairs_[*it].second);
        pairs_.erase(pairs_.begin() + static_cast<long>(*it));
      }
    }
  }
  void Accept() {
    int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(target_));
    if (cut_ || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // Through a pulled cable nothing connects: the attempt is left to time out.
      ::close(server);
      held_.push_back(client);
      return;
    }
    pairs_.emplace_back(client, server);
  }
  /// Moves what `from` has to `to` (or drops it while cut); false when `from` ended.
  bool Move(const pollfd& polled, int from, int to) {
    if ((polled.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
    char buffer[65536];
    ssize_t n = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (cut_) return true;
    for (ssize_t sent = 0; sent < n;) {
      ssize_t m = ::send(to, buffer + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (m <= 0) return false;
      sent += m;
    }
    return true;
  }

  const int target_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::vector<std::pair<int, int>> pairs_;  // client, server (the proxy's thread only)
  std::vector<int> held_;                   // connected while cut, never answered
  std::thread thread_;
};

}  // namespace vk::test
