#pragma once

// The Modbus servers the tests run: varkelon-plc-sim, and pymodbus through
// tests/platform/modbus/peer.py (a peer nobody here wrote), each a child process on a free
// port of 127.0.0.1, stopped by its pid; a raw-socket server in the test's own
// process that breaks answers on purpose; and a raw libmodbus client that looks at
// the registers past the backend.

#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/modbus/modbus_plc.h"
#include "test.h"

namespace vk::test {

inline const std::string kPlcSim = VARKELON_BIN_DIR "/varkelon-plc-sim";
inline const std::string kPeerScript = VARKELON_TESTS_DIR "/platform/modbus/peer.py";
// Debian's interpreter, where python3-pymodbus lives, whatever comes first on PATH.
inline const std::string kPython = "/usr/bin/python3";

/// The port a server printed after `marker` on its first line, or 0.
inline int PortAfter(const std::string& out, const std::string& marker) {
  size_t at = out.find(marker);
  if (at == std::string::npos) return 0;
  return std::atoi(out.c_str() + at + marker.size());
}

/// varkelon-plc-sim on 127.0.0.1, a free port unless one is given.
class PlcSim {
 public:
  PlcSim(const TempDir& dir, std::vector<std::string> args, int port = 0) : dir_(dir) {
    args.push_back("--listen");
    args.push_back("127.0.0.1:" + std::to_string(port));
    args_ = args;
    Start();
  }

  /// Starts it (again) on the same port.
  void Start() {
    std::vector<std::string> args = args_;
    if (port_ != 0) args.back() = "127.0.0.1:" + std::to_string(port_);
    process_ = std::make_unique<ChildProcess>(kPlcSim, args, dir_);
    if (!process_->WaitForOutput("listening on 127.0.0.1:", std::chrono::seconds(10))) {
      ADD_FAILURE() << "varkelon-plc-sim did not start: " << process_->Err();
      return;
    }
    port_ = PortAfter(process_->Out(), "listening on 127.0.0.1:");
  }

  /// Ends it at once, as a PLC that loses power.
  void Kill() {
    process_->Signal(SIGKILL);
    process_->Wait(std::chrono::seconds(5));
  }
  void Pause() { process_->Signal(SIGSTOP); }
  void Resume() { process_->Signal(SIGCONT); }

  int port() const { return port_; }
  ChildProcess& process() { return *process_; }

 private:
  const TempDir& dir_;
  std::vector<std::string> args_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

/// pymodbus serving the registers of a layout (see peer.py).
class PymodbusServer {
 public:
  PymodbusServer(const TempDir& dir, const std::string& layout_json)
      : layout_(dir.File("layout.json")) {
    WriteFile(layout_, layout_json);
    process_ = std::make_unique<ChildProcess>(
        kPython, std::vector<std::string>{kPeerScript, "serve", layout_}, dir);
    if (!process_->WaitForOutput("port ", std::chrono::seconds(20))) {
      ADD_FAILURE() << "pymodbus did not start: " << process_->Err();
      return;
    }
    port_ = PortAfter(process_->Out(), "port ");
  }

  int port() const { return port_; }
  const std::string& layout() const { return layout_; }

 private:
  std::string layout_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

/// Runs peer.py with `args` as a client and gives its standard output.
inline std::string RunPeer(std::vector<std::string> args) {
  args.insert(args.begin(), kPeerScript);
  TempDir own;
  ChildProcess peer(kPython, args, own);
  int rc = peer.Wait(std::chrono::seconds(30));
  EXPECT_EQ(0, rc) << peer.Err();
  return peer.Out();
}

/// A libmodbus client of its own, for what the PLC holds past the backend.
class RawClient {
 public:
  explicit RawClient(int port, int unit = 1) {
    ctx_ = modbus_new_tcp("127.0.0.1", port);
    modbus_set_slave(ctx_, unit);
    modbus_set_response_timeout(ctx_, 2, 0);
    connected_ = modbus_connect(ctx_) == 0;
    EXPECT_TRUE(connected_) << modbus_strerror(errno);
  }
  ~RawClient() {
    modbus_close(ctx_);
    modbus_free(ctx_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  std::vector<uint16_t> Read(int address, int count) {
    std::vector<uint16_t> out(static_cast<size_t>(count));
    int rc = modbus_read_registers(ctx_, address, count, out.data());
    EXPECT_EQ(count, rc) << modbus_strerror(errno);
    return out;
  }
  void Write(int address, const std::vector<uint16_t>& values) {
    int rc = modbus_write_registers(ctx_, address, static_cast<int>(values.size()), values.data());
    EXPECT_EQ(static_cast<int>(values.size()), rc) << modbus_strerror(errno);
  }
  modbus_t* ctx() { return ctx_; }

 private:
  modbus_t* ctx_ = nullptr;
  bool connected_ = false;
};

/// A Modbus TCP server on a raw socket of 127.0.0.1, served by a thread of the test
/// process, for PLCs that move at chosen moments and answers broken on purpose. It
/// holds one space of 65536 registers for every unit and both tables, each at first
/// its own address. Before a request is answered, `before` runs with the request's
/// number (counted from 1 over all connections), its frame and the registers, as a
/// PLC program that writes between two requests; then the proper answer (a read's
/// registers, a write's echo once it is stored) goes through `mangle`, which may
/// change it, add bytes or empty it. It serves several clients, one request at a
/// time, or (SetBatch) a client's requests in batches: the answers held until a batch
/// of requests has come, then sent last first, as a PLC that serves several at once and
/// answers in any order; the thread ends with the object.
class RawServer {
 public:
  using Mangle = std::function<void(int request, std::vector<uint8_t>& answer)>;
  using Before = std::function<void(int request, const std::vector<uint8_t>& frame,
                                    std::vector<uint16_t>& registers)>;

  explicit RawServer(Mangle mangle = nullptr, Before before = nullptr)
      : mangle_(std::move(mangle)), before_(std::move(before)), registers_(65536) {
    for (size_t i = 0; i < registers_.size(); ++i) registers_[i] = static_cast<uint16_t>(i);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bool ok = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(listener_, 4) == 0 &&
              getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    EXPECT_TRUE(ok) << "the raw server cannot listen";
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  int requests() const { return requests_; }
  int connections() const { return connections_; }
  void SetBefore(Before before) {
    std::lock_guard<std::mutex> lock(mutex_);
    before_ = std::move(before);
  }
  /// Answers a client's requests `n` at a time, last first (1: each at once).
  void SetBatch(int n) { batch_ = n; }
  /// Whether `frame` reads the register at `address`.
  static bool Reads(const std::vector<uint8_t>& frame, int address) {
    const int first = (frame[8] << 8) | frame[9], count = (frame[10] << 8) | frame[11];
    return (frame[7] == MODBUS_FC_READ_HOLDING_REGISTERS ||
            frame[7] == MODBUS_FC_READ_INPUT_REGISTERS) &&
           address >= first && address < first + count;
  }
  void Set(int address, const std::vector<uint16_t>& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::copy(values.begin(), values.end(), registers_.begin() + address);
  }

 private:
  /// The proper answer to one request (its whole frame, header first), after a
  /// write has been stored.
  std::vector<uint8_t> Answer(const std::vector<uint8_t>& request) {
    std::vector<uint8_t> answer;
    answer.reserve(260);
    answer.assign(request.begin(), request.begin() + 8);
    const int function = request[7];
    const int first = (request[8] << 8) | request[9];
    const int count = (request[10] << 8) | request[11];
    auto word = [&](size_t at) {
      return static_cast<uint16_t>((request[at] << 8) | request[at + 1]);
    };
    if (function == MODBUS_FC_READ_HOLDING_REGISTERS ||
        function == MODBUS_FC_READ_INPUT_REGISTERS) {
      answer.push_back(static_cast<uint8_t>(count * 2));
      for (int i = 0; i < count; ++i) {
        uint16_t v = registers_[static_cast<size_t>((first + i) & 0xFFFF)];
        answer.push_back(static_cast<uint8_t>(v >> 8));
        answer.push_back(static_cast<uint8_t>(v & 0xFF));
      }
    } else if (function == MODBUS_FC_WRITE_SINGLE_REGISTER ||
               function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) {
      if (function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
        registers_[static_cast<size_t>(first)] = static_cast<uint16_t>(count);
      } else {
        for (int i = 0; i < count && 13 + 2 * static_cast<size_t>(i) + 1 < request.size(); ++i) {
          registers_[static_cast<size_t>((first + i) & 0xFFFF)] =
              word(13 + 2 * static_cast<size_t>(i));
        }
      }
      for (size_t i = 8; i < 12; ++i) answer.push_back(request[i]);
    } else {
      answer[7] = static_cast<uint8_t>(function | 0x80);
      answer.push_back(MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    }
    answer[4] = static_cast<uint8_t>((answer.size() - 6) >> 8);
    answer[5] = static_cast<uint8_t>((answer.size() - 6) & 0xFF);
    return answer;
  }

  /// Reads `count` bytes; false when the client went or the server stops.
  bool ReadAll(int fd, uint8_t* out, size_t count) {
    size_t got = 0;
    while (got < count) {
      pollfd p{fd, POLLIN, 0};
      if (stop_) return false;
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = recv(fd, out + got, count - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  /// Answers one request of `client`; false when it went.
  bool ServeOne(int client) {
    uint8_t header[7];
    if (!ReadAll(client, header, sizeof header)) return false;
    std::vector<uint8_t> request(header, header + 7);
    request.resize(6 + static_cast<size_t>((header[4] << 8) | header[5]));
    if (request.size() < 12 || !ReadAll(client, request.data() + 7, request.size() - 7)) {
      return false;
    }
    int number = ++requests_;
    std::vector<uint8_t> answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (before_) before_(number, request, registers_);
      answer = Answer(request);
    }
    if (mangle_) mangle_(number, answer);
    std::vector<std::vector<uint8_t>>& held = held_[client];
    held.push_back(std::move(answer));
    if (static_cast<int>(held.size()) < batch_) return true;
    bool sent = true;
    for (auto it = held.rbegin(); it != held.rend() && sent; ++it) {
      sent = it->empty() || send(client, it->data(), it->size(), MSG_NOSIGNAL) >= 0;
    }
    held.clear();
    return sent;
  }

  void Serve() {
    std::vector<int> clients;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          clients.push_back(client);
          ++connections_;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0 || ServeOne(fds[i].fd)) continue;
        held_.erase(fds[i].fd);
        close(fds[i].fd);
        clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
      }
    }
    for (int c : clients) close(c);
  }

  Mangle mangle_;
  Before before_;
  std::mutex mutex_;
  std::vector<uint16_t> registers_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> batch_{1};
  std::map<int, std::vector<std::vector<uint8_t>>> held_;  // by client, on the thread only
  std::thread thread_;
};

/// A config for a server on 127.0.0.1:`port`.
inline modbus::ModbusConfig LocalConfig(int port, std::vector<modbus::TagRow> tags) {
  modbus::ModbusConfig c;
  c.host = "127.0.0.1";
  c.port = port;
  c.tags = std::move(tags);
  return c;
}

/// Milliseconds since `start`.
inline double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace vk::test
