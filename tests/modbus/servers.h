#pragma once

// The Modbus servers the tests run: varkelon-plc-sim, and pymodbus through
// tests/modbus/peer.py (a peer nobody here wrote), each a child process on a free
// port of 127.0.0.1, stopped by its pid; and a raw libmodbus client that looks at
// the registers past the backend.

#include <modbus/modbus.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/child_process.h"
#include "platform/modbus/modbus_plc.h"
#include "test.h"

namespace vk::test {

inline const std::string kPlcSim = VARKELON_BIN_DIR "/varkelon-plc-sim";
inline const std::string kPeerScript = VARKELON_TESTS_DIR "/modbus/peer.py";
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
