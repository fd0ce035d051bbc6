#pragma once

// A plain TCP client for the tests of the HTTP service: real sockets on 127.0.0.1,
// with every wait bounded. When the service runs in the test's own process, `pump`
// lets its event loop run while the client waits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace vk::test {

class RawHttpClient {
 public:
  RawHttpClient(uint16_t port, std::function<void()> pump = nullptr) : pump_(std::move(pump)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Connected once writable (loopback: at once, the backlog accepts).
    Wait(POLLOUT, std::chrono::milliseconds(2000));
  }
  ~RawHttpClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  /// Sends all of `data`; false when the peer has gone.
  bool Send(const std::string& data) {
    size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sent < data.size() && std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return false;
      } else {
        Wait(POLLOUT, std::chrono::milliseconds(10));
      }
    }
    return sent == data.size();
  }

  /// Reads until `done(received)` holds, the peer closes, or `limit` passes; what was
  /// received so far stays in received().
  void Read(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_ && !done(received_) && std::chrono::steady_clock::now() < deadline) {
      if (!Wait(POLLIN, std::chrono::milliseconds(5))) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        received_.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        closed_ = true;
      }
    }
  }
  /// Reads one whole response (headers and a Content-Length body).
  void ReadResponse(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    Read([](const std::string& r) { return ResponseComplete(r); }, limit);
  }
  /// Reads until the peer closes.
  void ReadUntilClosed(std::chrono::milliseconds limit) {
    Read([](const std::string&) { return false; }, limit);
  }

  const std::string& received() const { return received_; }
  bool closed() const { return closed_; }
  void ClearReceived() { received_.clear(); }

  static bool ResponseComplete(const std::string& r) {
    size_t end = r.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t length = 0;
    size_t at = r.find("Content-Length: ");
    if (at != std::string::npos && at < end) length = std::stoul(r.substr(at + 16));
    return r.size() >= end + 4 + length;
  }

 private:
  bool Wait(short events, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pump_) pump_();
      pollfd p{fd_, events, 0};
      if (::poll(&p, 1, pump_ ? 1 : static_cast<int>(limit.count())) > 0) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }

  int fd_ = -1;
  std::function<void()> pump_;
  std::string received_;
  bool closed_ = false;
};

/// The status code of a response ("HTTP/1.1 200 OK" gives 200), or 0.
inline int StatusOf(const std::string& response) {
  if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

/// The value of header `name` in a response, or "".
inline std::string HeaderOf(const std::string& response, const std::string& name) {
  size_t end = response.find("\r\n\r\n");
  size_t at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > end) return "";
  at += name.size() + 4;
  return response.substr(at, response.find("\r\n", at) - at);
}

/// The body of a response.
inline std::string BodyOf(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

}  // namespace vk::test
