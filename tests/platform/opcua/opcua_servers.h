#pragma once

// The OPC UA servers the tests run, each a child process on a free port of 127.0.0.1,
// stopped by its pid: varkelon-plc-sim --opcua, and node-opcua through
// tests/opcua/peer.js (a peer nobody here wrote). Beside them the event loop the tests
// drive the client on, certificates made with Debian's openssl, and a plain open62541
// client that looks at the nodes past the backend.

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform/event_loop.h"
#include "platform/mqtt/broker.h"
#include "test.h"

namespace vk::test {

inline const std::string kPlcSimProgram = VARKELON_BIN_DIR "/varkelon-plc-sim";
inline const std::string kNodePeer = VARKELON_TESTS_DIR "/opcua/peer.js";
inline const std::string kNode = "/usr/bin/node";

/// The host's event loop as a program without a toolkit has it: poll(2) over the watched
/// sockets, one-shot timers and posted tasks, run by the test for a while at a time.
class PollLoop : public EventLoop {
 public:
  void Post(std::function<void()> task) override { tasks_.push_back(std::move(task)); }

  std::unique_ptr<SocketWatch> Watch(int fd, std::function<void(unsigned)> on_ready) override {
    auto w = std::make_unique<Socket>(*this, fd, std::move(on_ready));
    return w;
  }
  std::unique_ptr<LoopTimer> MakeTimer(std::function<void()> on_time) override {
    return std::make_unique<Timer>(*this, std::move(on_time));
  }

  /// Serves sockets, timers and tasks for `ms` milliseconds.
  void Run(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      Once(end);
    } while (std::chrono::steady_clock::now() < end);
  }

  size_t sockets() const { return sockets_.size(); }

 private:
  struct Socket : SocketWatch {
    Socket(PollLoop& l, int f, std::function<void(unsigned)> h)
        : loop(l), fd(f), handler(std::move(h)) {
      loop.sockets_.push_back(this);
    }
    ~Socket() override {
      loop.sockets_.erase(std::find(loop.sockets_.begin(), loop.sockets_.end(), this));
    }
    void SetWantWrite(bool want) override { write = want; }
    PollLoop& loop;
    int fd;
    std::function<void(unsigned)> handler;
    bool write = false;
  };
  struct Timer : LoopTimer {
    Timer(PollLoop& l, std::function<void()> h) : loop(l), handler(std::move(h)) {
      loop.timers_.push_back(this);
    }
    ~Timer() override {
      loop.timers_.erase(std::find(loop.timers_.begin(), loop.timers_.end(), this));
    }
    void StartIn(std::chrono::milliseconds delay) override {
      due = std::chrono::steady_clock::now() + delay;
      active = true;
    }
    void Stop() override { active = false; }
    bool Active() const override { return active; }
    PollLoop& loop;
    std::function<void()> handler;
    std::chrono::steady_clock::time_point due{};
    bool active = false;
  };

  void Once(std::chrono::steady_clock::time_point end) {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
    auto now = std::chrono::steady_clock::now();
    auto wake = end;
    for (Timer* t : timers_) {
      if (t->active) wake = std::min(wake, t->due);
    }
    std::vector<pollfd> fds;
    for (Socket* s : sockets_) {
      fds.push_back({s->fd, static_cast<short>(POLLIN | (s->write ? POLLOUT : 0)), 0});
    }
    const int wait = static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count()));
    const int ready = ::poll(fds.data(), fds.size(), wait);
    for (size_t i = 0; ready > 0 && i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // The handler may drop this or other watches: find it again by its socket.
      for (Socket* s : sockets_) {
        if (s->fd != fds[i].fd) continue;
        unsigned bits = 0;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) bits |= kReadable;
        if (fds[i].revents & POLLOUT) bits |= kWritable;
        auto handler = s->handler;
        handler(bits);
        break;
      }
    }
    now = std::chrono::steady_clock::now();
    std::vector<Timer*> due;
    for (Timer* t : timers_) {
      if (t->active && t->due <= now) due.push_back(t);
    }
    for (Timer* t : due) {
      if (std::find(timers_.begin(), timers_.end(), t) == timers_.end() || !t->active) continue;
      t->active = false;
      auto handler = t->handler;
      handler();
    }
  }

  std::vector<Socket*> sockets_;
  std::vector<Timer*> timers_;
  std::deque<std::function<void()>> tasks_;
};

/// varkelon-plc-sim --opcua on 127.0.0.1, on a free port (kept across restarts).
class OpcUaSim {
 public:
  OpcUaSim(const TempDir& dir, std::vector<std::string> args) : dir_(dir), args_(std::move(args)) {
    port_ = FreeLoopbackPort();
    Start();
  }
  void Start() {
    std::vector<std::string> args = args_;
    args.insert(args.begin(), {"--opcua", "--listen", "127.0.0.1:" + std::to_string(port_)});
    process_ = std::make_unique<ChildProcess>(kPlcSimProgram, args, dir_);
    if (!process_->WaitForOutput("serving OPC UA on", std::chrono::seconds(10))) {
      ADD_FAILURE() << "varkelon-plc-sim --opcua did not start: " << process_->Err();
    }
  }
  void Kill() {
    process_->Signal(SIGKILL);
    process_->Wait(std::chrono::seconds(5));
  }
  void Pause() { process_->Signal(SIGSTOP); }
  void Resume() { process_->Signal(SIGCONT); }
  int port() const { return port_; }
  std::string endpoint() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
  ChildProcess& process() { return *process_; }

 private:
  const TempDir& dir_;
  std::vector<std::string> args_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

/// node-opcua's server serving the nodes of `node_map` (tests/opcua/peer.js), with its
/// small PLC program sending a record every `send_every` seconds (0: none), its values
/// kept in `state` across restarts when given.
class NodeOpcUaPeer {
 public:
  NodeOpcUaPeer(const TempDir& dir, const std::string& node_map, double send_every = 0,
                const std::string& state = "")
      : dir_(dir), node_map_(node_map), send_every_(send_every), state_(state) {
    port_ = FreeLoopbackPort();
    Start();
  }
  void Start() {
    std::vector<std::string> args = {
        kNodePeer,          "--port",       std::to_string(port_),
        "--node-map",       node_map_,      "--dir",
        dir_.path.string(), "--send-every", std::to_string(send_every_)};
    if (!state_.empty()) args.insert(args.end(), {"--state", state_});
    process_ = std::make_unique<ChildProcess>(kNode, args, dir_);
    if (!process_->WaitForOutput("listening on 127.0.0.1:", std::chrono::seconds(60))) {
      ADD_FAILURE() << "node-opcua did not start: " << process_->Err();
    }
  }
  /// Ends it as its operator does (SIGTERM).
  void Stop() {
    process_->Signal(SIGTERM);
    if (process_->Wait(std::chrono::seconds(10)) < 0) process_->Signal(SIGKILL);
    earlier_ += process_->Out();
  }
  /// Ends every subscription of its sessions (the sessions stay).
  void EndSubscriptions() { process_->Signal(SIGUSR2); }
  /// What it printed, over its restarts.
  std::string Out() const { return earlier_ + process_->Out(); }
  int port() const { return port_; }
  std::string endpoint() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  const TempDir& dir_;
  std::string node_map_;
  double send_every_;
  std::string state_;
  std::string earlier_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

/// A self-signed certificate for `uri` made by openssl: `name`.der (the certificate) and
/// `name`.key.pem (its key) in `folder`.
inline bool MakeCertificate(const std::string& folder, const std::string& name,
                            const std::string& common_name, const std::string& uri) {
  TempDir own;
  const std::string pem = own.File("cert.pem");
  ChildProcess req(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", folder + "/" + name + ".key.pem",
       "-out", pem, "-days", "30", "-subj", "/CN=" + common_name + "/O=Varkelon tests", "-addext",
       "subjectAltName=URI:" + uri + ",DNS:localhost,IP:127.0.0.1", "-addext",
       "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,"
       "keyCertSign",
       "-addext", "extendedKeyUsage=serverAuth,clientAuth"},
      own);
  if (req.Wait(std::chrono::seconds(60)) != 0) {
    ADD_FAILURE() << req.Err();
    return false;
  }
  ChildProcess der("/usr/bin/openssl",
                   {"x509", "-in", pem, "-outform", "DER", "-out", folder + "/" + name + ".der"},
                   own);
  return der.Wait(std::chrono::seconds(30)) == 0;
}

/// A plain open62541 client of its own, for what a server holds past the backend.
class RawOpcUa {
 public:
  explicit RawOpcUa(const std::string& endpoint) {
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = &quiet_;
    UA_ClientConfig_setDefault(&config);
    client_ = UA_Client_newWithConfig(&config);
    connected_ = UA_Client_connect(client_, endpoint.c_str()) == UA_STATUSCODE_GOOD;
    EXPECT_TRUE(connected_) << endpoint;
    UA_Variant ns;
    UA_Variant_init(&ns);
    if (connected_ &&
        UA_Client_readValueAttribute(client_, UA_NODEID_NUMERIC(0, UA_NS0ID_SERVER_NAMESPACEARRAY),
                                     &ns) == UA_STATUSCODE_GOOD) {
      for (size_t i = 0; i < ns.arrayLength; ++i) {
        const UA_String& s = static_cast<const UA_String*>(ns.data)[i];
        namespaces_[std::string(reinterpret_cast<const char*>(s.data), s.length)] =
            static_cast<UA_UInt16>(i);
      }
    }
    UA_Variant_clear(&ns);
  }
  ~RawOpcUa() { UA_Client_delete(client_); }
  RawOpcUa(const RawOpcUa&) = delete;
  RawOpcUa& operator=(const RawOpcUa&) = delete;

  /// The numbers node `identifier` of namespace `uri` holds (one for a scalar).
  std::vector<double> Read(const std::string& uri, const std::string& identifier) {
    std::vector<double> out;
    UA_NodeId id;
    const std::string text = "ns=" + std::to_string(namespaces_[uri]) + ";" + identifier;
    if (UA_NodeId_parse(&id, UA_STRING(const_cast<char*>(text.c_str()))) != UA_STATUSCODE_GOOD) {
      ADD_FAILURE() << text;
      return out;
    }
    UA_Variant v;
    UA_Variant_init(&v);
    UA_StatusCode rc = UA_Client_readValueAttribute(client_, id, &v);
    UA_NodeId_clear(&id);
    EXPECT_EQ(UA_STATUSCODE_GOOD, rc) << text << ": " << UA_StatusCode_name(rc);
    const size_t n = UA_Variant_isScalar(&v) ? 1 : v.arrayLength;
    for (size_t i = 0; rc == UA_STATUSCODE_GOOD && v.type != nullptr && i < n; ++i) {
      const void* p = static_cast<const char*>(v.data) + i * v.type->memSize;
      if (v.type == &UA_TYPES[UA_TYPES_INT16]) out.push_back(*static_cast<const UA_Int16*>(p));
      if (v.type == &UA_TYPES[UA_TYPES_UINT16]) out.push_back(*static_cast<const UA_UInt16*>(p));
      if (v.type == &UA_TYPES[UA_TYPES_INT32]) out.push_back(*static_cast<const UA_Int32*>(p));
    }
    UA_Variant_clear(&v);
    return out;
  }

 private:
  static void Quiet(void*, UA_LogLevel, UA_LogCategory, const char*, va_list) {}
  UA_Logger quiet_ = {Quiet, nullptr, nullptr};
  UA_Client* client_ = nullptr;
  bool connected_ = false;
  std::map<std::string, UA_UInt16> namespaces_;
};

}  // namespace vk::test
