#pragma once

// Recording fakes of the platform interfaces, shared by every core test. Fakes keep
// what happened in public fields, and take faults on public flags.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "control/records.h"
#include "fakes.h"
#include "platform/environment.h"
#include "platform/runtime_error.h"
#include "platform/server.h"
#include "platform/services.h"
#include "platform/surface.h"
#include "platform/value.h"
#include "support/error_report.h"

namespace vk::test {

/// A failure a fake raises when told to.
inline RuntimeError FakeFailure(const std::string& what = "fake failure") {
  return RuntimeError(1001, what, "Fake");
}

/// The run-time error `call` raises; fails the test when it raises none.
inline RuntimeError ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const RuntimeError& e) {
    return e;
  }
  ADD_FAILURE() << "the call raised no error";
  return RuntimeError(0, "");
}

struct FakeClock : Clock {
  DateTime now = FromCivil({2026, 12, 18, 21, 22, 5});
  DateTime Now() override { return now; }
  void Advance(int seconds) { now += seconds / 86400.0; }
};

struct Report {
  double number;
  std::string description, source, text;
  bool first;
};

struct FakeSink : ErrorSink {
  std::vector<Report>* reports;
  explicit FakeSink(std::vector<Report>* r) : reports(r) {}
  void ErrMessage(double number, const std::string& description, const std::string& source,
                  const std::string& text, bool first) override {
    reports->push_back({number, description, source, text, first});
  }
};

struct FakeMessageBox : MessageBox {
  std::vector<std::string> shown;
  void ShowOk(const std::string& text) override { shown.push_back(text); }
};

struct FakeProcessStarter : ProcessStarter {
  std::vector<std::vector<std::string>> started;
  bool start_fails = false;
  int waits_before_end = 0;  // timed-out waits before the process ends
  int waits = 0;
  std::function<void()> on_wait;  // runs on each wait (e.g. a click meanwhile)
  int64_t Start(const std::vector<std::string>& argv) override {
    started.push_back(argv);
    return start_fails ? 0 : 42;
  }
  WaitResult WaitFor(int64_t handle, int) override {
    if (handle == 0) return WaitResult::Failed;
    ++waits;
    if (on_wait) on_wait();
    return waits > waits_before_end ? WaitResult::Ended : WaitResult::TimedOut;
  }
  void Close(int64_t) override {}
};

struct FakePlc : PlcVariables {
  std::map<std::string, Value> vars;
  std::vector<std::pair<std::string, Value>> writes;
  std::vector<std::string> reads;
  std::set<std::string> fail_read;   // names whose read raises
  std::set<std::string> fail_write;  // names whose write raises
  bool all_fail = false;
  Value ReadVariable(const std::string& name) override {
    reads.push_back(name);
    if (all_fail || fail_read.count(name)) throw FakeFailure("PLC read failed");
    auto it = vars.find(name);
    return it == vars.end() ? Value() : it->second;
  }
  int16_t WriteVariable(const std::string& name, const Value& value) override {
    writes.push_back({name, value});
    if (all_fail || fail_write.count(name)) throw FakeFailure("PLC write failed");
    vars[name] = value;
    return 0;
  }
  // Handles are numbers of the names resolved; a call by a handle with a name that is
  // not its own fails the test, as it would reach another variable of a real PLC.
  std::vector<std::string> resolved;
  PlcHandle Resolve(const std::string& name) override {
    resolved.push_back(name);
    return static_cast<PlcHandle>(resolved.size() - 1);
  }
  Value Read(PlcHandle handle, const std::string& name) override {
    CheckHandle(handle, name);
    return ReadVariable(name);
  }
  int16_t Write(PlcHandle handle, const std::string& name, const Value& value) override {
    CheckHandle(handle, name);
    return WriteVariable(name, value);
  }
  void CheckHandle(PlcHandle handle, const std::string& name) const {
    if (handle < 0 || static_cast<size_t>(handle) >= resolved.size() ||
        resolved[static_cast<size_t>(handle)] != name) {
      ADD_FAILURE() << "PLC handle " << handle << " used for " << name;
    }
  }
};

/// A server: variables by name, station statuses, faults on flags, and a log of
/// every call in `calls` ("CreateInstance", "Subscribe name", ...).
struct FakeServer : OrviServerFactory {
  std::map<std::string, Value> vars;
  std::vector<std::pair<std::string, Value>> writes;
  std::vector<std::string> calls;
  Value status = Value::Int16(1);
  bool status_fails = false;
  bool fail_instance = false, fail_runtime = false, fail_start = false, fail_access = false,
       fail_connect = false, fail_subscribe = false;
  std::set<std::string> fail_read, fail_write;
  std::function<void()> during_call;               // runs inside every creation and call
  std::function<void(const std::string&)> notify;  // the bound Notify handler
  int live_objects = 0;

  struct Instance : OrviServerInstance {
    FakeServer* s;
    explicit Instance(FakeServer* server) : s(server) { ++s->live_objects; }
    ~Instance() override {
      --s->live_objects;
      s->calls.push_back("~Instance");
    }
  };
  struct Runtime : OrviServerRuntime {
    FakeServer* s;
    explicit Runtime(FakeServer* server) : s(server) { ++s->live_objects; }
    ~Runtime() override {
      --s->live_objects;
      s->calls.push_back("~Runtime");
    }
    void Start() override {
      s->Call("Start");
      if (s->fail_start) throw FakeFailure("Start failed");
    }
    Value ErrorStatus(const std::string& station, int16_t timeout) override {
      s->Call("ErrorStatus " + station + " " + std::to_string(timeout));
      if (s->status_fails) throw FakeFailure("status request failed");
      return s->status;
    }
  };
  struct Access : OrviDataAccess {
    FakeServer* s;
    explicit Access(FakeServer* server) : s(server) { ++s->live_objects; }
    ~Access() override {
      --s->live_objects;
      s->notify = nullptr;
      s->calls.push_back("~Access");
    }
    Value ReadWithTimeout(const std::string& name, int32_t timeout) override {
      s->Call("Read " + name + " " + std::to_string(timeout));
      if (s->fail_read.count(name)) throw FakeFailure("server read failed");
      auto it = s->vars.find(name);
      return it == s->vars.end() ? Value() : it->second;
    }
    void Connect() override {
      s->Call("Connect");
      if (s->fail_connect) throw FakeFailure("Connect failed");
    }
    void Subscribe(const std::string& name) override {
      s->Call("Subscribe " + name);
      if (s->fail_subscribe) throw FakeFailure("Subscribe failed");
    }
    void Unsubscribe(const std::string& name) override { s->Call("Unsubscribe " + name); }
    void SetValueWithTimeout(const std::string& name, int16_t timeout,
                             const Value& value) override {
      s->Call("Write " + name + " " + std::to_string(timeout));
      s->writes.push_back({name, value});
      if (s->fail_write.count(name)) throw FakeFailure("server write failed");
      s->vars[name] = value;
    }
    void SetNotifyHandler(std::function<void(const std::string&)> handler) override {
      s->notify = std::move(handler);
    }
  };

  void Call(const std::string& what) {
    calls.push_back(what);
    if (during_call) during_call();
  }
  std::unique_ptr<OrviServerInstance> CreateInstance() override {
    Call("CreateInstance");
    if (fail_instance) throw FakeFailure("no server instance");
    return std::make_unique<Instance>(this);
  }
  std::unique_ptr<OrviServerRuntime> CreateRuntime() override {
    Call("CreateRuntime");
    if (fail_runtime) throw FakeFailure("no server runtime");
    return std::make_unique<Runtime>(this);
  }
  std::unique_ptr<OrviDataAccess> CreateDataAccess() override {
    Call("CreateDataAccess");
    if (fail_access) throw FakeFailure("no data access");
    return std::make_unique<Access>(this);
  }
};

struct FakeLabel : TextLabel {
  std::string text;
  int writes = 0;
  bool fail = false;
  const std::string& Text() const override {
    if (fail) throw FakeFailure("label gone");
    return text;
  }
  void SetText(const std::string& t) override {
    if (fail) throw FakeFailure("label gone");
    text = t;
    ++writes;
  }
};

struct FakeShape : IndicatorShape {
  int32_t colour = 0;
  int writes = 0;
  bool fail_read = false;
  int32_t FillColor() const override {
    if (fail_read) throw FakeFailure("shape read failed");
    return colour;
  }
  void SetFillColor(int32_t c) override {
    colour = c;
    ++writes;
  }
};

struct FakeButton : CommandButton {
  std::string caption;
  bool enabled = true;
  int32_t back = 0xC0C0C0;
  bool fail = false;  // every setter raises
  std::function<void()> on_click;
  std::string Caption() const override { return caption; }
  void SetCaption(const std::string& c) override {
    if (fail) throw FakeFailure("button gone");
    caption = c;
  }
  bool Enabled() const override { return enabled; }
  void SetEnabled(bool e) override {
    if (fail) throw FakeFailure("button gone");
    enabled = e;
  }
  int32_t BackColor() const override { return back; }
  void SetBackColor(int32_t c) override {
    if (fail) throw FakeFailure("button gone");
    back = c;
  }
  void SetOnClick(std::function<void()> h) override { on_click = std::move(h); }
  void Click() {
    if (on_click) on_click();
  }
};

struct FakeTimer : CycleTimer {
  int interval = 0;
  bool enabled = false;
  std::vector<bool> enables;  // every SetEnabled, in order
  std::function<void()> on_tick;
  void SetInterval(int ms) override { interval = ms; }
  bool Enabled() const override { return enabled; }
  void SetEnabled(bool e) override {
    enabled = e;
    enables.push_back(e);
  }
  void SetOnTick(std::function<void()> h) override { on_tick = std::move(h); }
  void Tick() {
    if (on_tick) on_tick();
  }
};

/// Texts by key; a key it does not know answers "[key]" (or raises with `fail`).
struct FakeLanguage : LanguageSelector {
  std::map<std::string, std::string> texts;
  std::vector<std::string> fetched;
  bool fail = false;
  int32_t id = 1;
  std::function<void(int32_t)> on_change;
  std::string GetText(const std::string& key) override {
    fetched.push_back(key);
    if (fail) throw FakeFailure("language component failed");
    auto it = texts.find(key);
    return it == texts.end() ? "[" + key + "]" : it->second;
  }
  int32_t LanguageId() override { return id; }
  void SetOnLanguageChange(std::function<void(int32_t)> h) override { on_change = std::move(h); }
  void Change(int32_t new_id, std::map<std::string, std::string> new_texts) {
    id = new_id;
    texts = std::move(new_texts);
    if (on_change) on_change(new_id);
  }
};

/// Runs queued tasks when pumped; counts the pumps.
struct FakePump : MessagePump {
  std::deque<std::function<void()>> queue;
  int pumps = 0;
  std::function<void()> on_pump;
  void ProcessPending() override {
    ++pumps;
    if (on_pump) on_pump();
    while (!queue.empty()) {
      auto task = std::move(queue.front());
      queue.pop_front();
      task();
    }
  }
};

struct FakeSurface : StampSurface {
  FakeLabel heading, comm, error;
  FakeShape shape;
  FakeButton reset, level, logfile;
  FakeTimer timer;
  FakeLanguage language;
  FakePump pump;
  double height = 1140;
  FakeSurface() {
    // Design-time state of the child controls.
    reset.caption = "Reset";
    reset.enabled = false;
    level.caption = "Command2";
    logfile.caption = "Log file";
    timer.interval = 1000;
  }
  TextLabel& Heading() override { return heading; }
  TextLabel& CommText() override { return comm; }
  TextLabel& ErrorText() override { return error; }
  IndicatorShape& Indicator() override { return shape; }
  CommandButton& ResetButton() override { return reset; }
  CommandButton& LevelButton() override { return level; }
  CommandButton& LogFileButton() override { return logfile; }
  CycleTimer& Timer() override { return timer; }
  LanguageSelector& Language() override { return language; }
  MessagePump& Pump() override { return pump; }
  double HeightTwips() const override { return height; }
};

/// A fresh temporary folder, removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
  std::string File(const std::string& name) const { return (path / name).string(); }
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
/// The lines of a file split at CR LF (the CR LF itself removed).
std::vector<std::string> ReadLines(const std::string& path);

/// Puts this test process (and the programs it starts) into a mount namespace of its
/// own, so a test may mount a small tmpfs or a read-only bind mount that nothing else
/// sees and that goes with the process. False with the reason when it cannot (not root,
/// or no right to mount in this container): the test then skips.
bool OwnMounts(std::string& why);

/// A mount made for a test (OwnMounts first), taken away again at the end.
class ScopedMount {
 public:
  /// A tmpfs of `size` (as mount(8) writes it, "64k") on the folder `target`.
  static ScopedMount Tmpfs(const std::string& target, const std::string& size);
  /// `folder` bound onto itself, read-only.
  static ScopedMount ReadOnlyBind(const std::string& folder);
  ScopedMount(ScopedMount&& other) noexcept : target_(std::move(other.target_)) {
    other.target_.clear();
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ~ScopedMount();
  bool ok() const { return !target_.empty(); }
  /// For a read-only bind: writable again (true) or read-only again (false).
  bool SetWritable(bool writable);

 private:
  explicit ScopedMount(std::string target) : target_(std::move(target)) {}
  std::string target_;
};

/// Fills the file system of `folder` with a file `name` until it takes no byte more.
/// True when the file system is full.
bool FillUp(const std::string& folder, const std::string& name = "filler");

/// Runs `body` in a child process as user and group `nobody`, and returns its exit code
/// (-1 when it could not run or did not exit). Root only; what `body` records stays in
/// the child, so it says what it found through its exit code.
int RunAsNobody(const std::function<int()>& body);

/// `body` run in a child process as user and group `nobody` beside the test (an
/// attacker working while the test runs), until it returns or Stop ends it by its pid;
/// the end of the object stops it too. Root only.
class NobodyProcess {
 public:
  explicit NobodyProcess(const std::function<int()>& body);
  ~NobodyProcess();
  NobodyProcess(const NobodyProcess&) = delete;
  NobodyProcess& operator=(const NobodyProcess&) = delete;
  bool started() const { return pid_ > 0; }
  /// Ends it (SIGKILL) unless it has ended already; its exit code, or -1.
  int Stop();

 private:
  pid_t pid_ = -1;
};

/// Installs the fakes into the environment and resets the process-wide state:
/// the error report's module variables and this thread's PLC object.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  FakeClock clock;
  FakeMessageBox message_box;
  FakeProcessStarter processes;
  FakeModule module;
  FakeServer server;
  FakePlc* plc = nullptr;  // owned by the thread's PLC slot once created
  std::vector<Report> reports;
  std::vector<FileFault> file_faults;  // what reached Env().file_fault
  TempDir dir;
  bool sink_fails_to_create = false;
  /// The PLC object, created through the installed factory.
  FakePlc& Plc();
};

}  // namespace vk::test
