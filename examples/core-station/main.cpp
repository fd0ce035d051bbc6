// core-station: one Stamp in a program without Qt, built against Varkelon::Core alone.
// The program gives the control everything it reaches: a surface that prints what the
// control shows, a cycle timer its own loop runs, the communication server and the PLC
// (here both in memory: a station that sends a new record every tick, a PLC that keeps
// what it is given) and the error sink. It prints the status code each time the control
// writes it to the PLC, and after --ticks ticks it sets Terminate, so the PLC reads 0.
//   core-station [--ticks N] [--interval-ms MS] [--settings FILE]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/stamp.h"
#include "platform/environment.h"
#include "platform/runtime_error.h"
#include "platform/server.h"
#include "platform/services.h"
#include "platform/station_names.h"
#include "platform/surface.h"
#include "platform/value.h"

namespace {

// The station: machine M1, station 1.
const std::string kDesignation = "M1";
constexpr int16_t kNumber = 1;
const vk::StationNames kNames = vk::StationNames::For(kDesignation, kNumber);

// ---- The surface: what the control shows, printed line by line.

struct PrintedLabel : vk::TextLabel {
  explicit PrintedLabel(const char* name) : name(name) {}
  const char* name;
  std::string text;
  const std::string& Text() const override { return text; }
  void SetText(const std::string& t) override {
    if (t != text) std::printf("%s: %s\n", name, t.c_str());
    text = t;
  }
};

struct Lamp : vk::IndicatorShape {
  int32_t colour = 0;
  int32_t FillColor() const override { return colour; }
  void SetFillColor(int32_t c) override { colour = c; }
};

struct Button : vk::CommandButton {
  std::string caption;
  bool enabled = true;
  int32_t back = 0xC0C0C0;
  std::function<void()> on_click;
  std::string Caption() const override { return caption; }
  void SetCaption(const std::string& c) override { caption = c; }
  bool Enabled() const override { return enabled; }
  void SetEnabled(bool e) override { enabled = e; }
  int32_t BackColor() const override { return back; }
  void SetBackColor(int32_t c) override { back = c; }
  void SetOnClick(std::function<void()> handler) override { on_click = std::move(handler); }
};

/// The cycle timer: the program's loop calls Tick once per interval.
struct LoopTimer : vk::CycleTimer {
  int interval = 1000;
  bool enabled = false;
  std::function<void()> on_tick;
  void SetInterval(int milliseconds) override { interval = milliseconds; }
  bool Enabled() const override { return enabled; }
  void SetEnabled(bool e) override { enabled = e; }
  void SetOnTick(std::function<void()> handler) override { on_tick = std::move(handler); }
  void Tick() {
    if (enabled && on_tick) on_tick();
  }
};

/// The texts are the program's own: a few in English, every other key as it is.
struct Texts : vk::LanguageSelector {
  std::map<std::string, std::string> texts = {
      {"@RazoZovuriviz.System.1", "Communication:"},
      {"@RazoZovuriviz.System.2", "Last error:"},
      {"@RazoZovuriviz.System.11", "Interface starting"},
      {"@RazoZovuriviz.System.12", "Connection attempt to the server"},
      {"@RazoZovuriviz.System.13", "Waiting to retry the data exchange"},
      {"@RazoZovuriviz.System.14", "Starting the data exchange"},
      {"@RazoZovuriviz.Status.4", "No connection to the server"},
      {"@RazoZovurIviz.Status.5", "Transfer fault:"},
      {"@Varkelon.M1.Part1.0", "Inspection station 1"},
  };
  std::string GetText(const std::string& key) override {
    auto it = texts.find(key);
    return it != texts.end() ? it->second : key;
  }
  int32_t LanguageId() override { return 1; }
  void SetOnLanguageChange(std::function<void(int32_t)>) override {}
};

/// Nothing waits in a queue of this program: the loop runs one thing at a time.
struct NoPump : vk::MessagePump {
  void ProcessPending() override {}
};

struct Surface : vk::StampSurface {
  PrintedLabel heading{"heading"}, comm{"comm"}, error{"error"};
  Lamp indicator;
  Button reset, level, log_file;
  LoopTimer timer;
  Texts texts;
  NoPump pump;
  vk::TextLabel& Heading() override { return heading; }
  vk::TextLabel& CommText() override { return comm; }
  vk::TextLabel& ErrorText() override { return error; }
  vk::IndicatorShape& Indicator() override { return indicator; }
  vk::CommandButton& ResetButton() override { return reset; }
  vk::CommandButton& LevelButton() override { return level; }
  vk::CommandButton& LogFileButton() override { return log_file; }
  vk::CycleTimer& Timer() override { return timer; }
  vk::LanguageSelector& Language() override { return texts; }
  vk::MessagePump& Pump() override { return pump; }
  double HeightTwips() const override { return 1140; }
};

// ---- The PLC and the communication server, in memory.

/// The PLC's variables: a record the control writes is kept, its counter acknowledged.
struct MemoryPlc : vk::PlcVariables {
  std::map<std::string, vk::Value> variables;
  MemoryPlc() {
    for (const std::string* counter :
         {&kNames.data_zsauf, &kNames.hand_zsauf, &kNames.data_vsauf, &kNames.hand_vsauf}) {
      variables[*counter] = vk::Value::Int16(0);
    }
    for (const std::string* data : {&kNames.data_zs, &kNames.data_vs}) {
      variables[*data] = vk::Value::Int16Zeros(50);
    }
    for (const std::string* hand : {&kNames.hand_zs, &kNames.hand_vs}) {
      variables[*hand] = vk::Value::Int16Zeros(10);
    }
    variables[kNames.status] = vk::Value::Int16(0);
  }
  vk::Value ReadVariable(const std::string& name) override {
    auto it = variables.find(name);
    if (it == variables.end()) throw vk::RuntimeError(1001, "no such PLC variable: " + name, "PLC");
    return it->second;
  }
  int16_t WriteVariable(const std::string& name, const vk::Value& value) override {
    variables[name] = value;
    if (name == kNames.status) std::printf("status code %d\n", value.ToInt16());
    // The PLC program takes a record at once: its counter, element 0, is acknowledged.
    if (name == kNames.data_zs) variables[kNames.data_zsauf] = value.At(0);
    if (name == kNames.hand_zs) variables[kNames.hand_zsauf] = value.At(0);
    return 0;
  }
};

/// The station's variables on the server, and the data-access object's notifications,
/// handed out by the program's loop (never inside a call).
struct MemoryServer : vk::OrviServerFactory {
  std::map<std::string, vk::Value> variables = {
      {kNames.data_to_plc, vk::Value::Int16Zeros(50)},
      {kNames.hand_to_plc, vk::Value::Int16Zeros(10)},
      {kNames.data_from_plc, vk::Value::Int16Zeros(50)},
      {kNames.hand_from_plc, vk::Value::Int16Zeros(10)},
  };
  std::vector<std::string> changed;  // notifications waiting for the loop
  std::function<void(const std::string&)> notify;

  struct Instance : vk::OrviServerInstance {};
  struct Runtime : vk::OrviServerRuntime {
    void Start() override {}
    vk::Value ErrorStatus(const std::string&, int16_t) override { return vk::Value::Int16(1); }
  };
  struct Access : vk::OrviDataAccess {
    MemoryServer& server;
    explicit Access(MemoryServer& s) : server(s) {}
    ~Access() override { server.notify = nullptr; }
    vk::Value ReadWithTimeout(const std::string& name, int32_t) override {
      auto it = server.variables.find(name);
      if (it == server.variables.end()) {
        throw vk::RuntimeError(1002, "no such server variable: " + name, "Server");
      }
      return it->second;
    }
    void Connect() override {}
    void Subscribe(const std::string&) override {}
    void Unsubscribe(const std::string&) override {}
    void SetValueWithTimeout(const std::string& name, int16_t, const vk::Value& value) override {
      server.variables[name] = value;
    }
    void SetNotifyHandler(std::function<void(const std::string&)> handler) override {
      server.notify = std::move(handler);
    }
  };
  std::unique_ptr<vk::OrviServerInstance> CreateInstance() override {
    return std::make_unique<Instance>();
  }
  std::unique_ptr<vk::OrviServerRuntime> CreateRuntime() override {
    return std::make_unique<Runtime>();
  }
  std::unique_ptr<vk::OrviDataAccess> CreateDataAccess() override {
    return std::make_unique<Access>(*this);
  }

  /// The station sends its next record: counter `n` in element 0.
  void StationSends(int16_t n) {
    std::vector<int16_t> data(50, 0), hand(10, 0);
    data[0] = hand[0] = n;
    variables[kNames.data_to_plc] = vk::Value::Int16Array(data);
    variables[kNames.hand_to_plc] = vk::Value::Int16Array(hand);
    changed = {kNames.data_to_plc, kNames.hand_to_plc};
  }
  void Deliver() {
    std::vector<std::string> names;
    names.swap(changed);
    for (const std::string& name : names) {
      if (notify) notify(name);
    }
  }
};

/// The settings file of --settings in place of the one beside the library.
struct OwnSettings : vk::ModuleInfo {
  vk::ModuleInfo& library;
  std::string file;
  OwnSettings(vk::ModuleInfo& l, std::string f) : library(l), file(std::move(f)) {}
  std::string LibraryFolder() override { return library.LibraryFolder(); }
  std::string LibraryBaseName() override { return library.LibraryBaseName(); }
  std::string SettingsFile() override { return file.empty() ? library.SettingsFile() : file; }
};

}  // namespace

int main(int argc, char** argv) {
  int ticks = 6, interval_ms = 1000;
  std::string settings;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--ticks") {
      ticks = std::atoi(argv[i + 1]);
    } else if (option == "--interval-ms") {
      interval_ms = std::atoi(argv[i + 1]);
    } else if (option == "--settings") {
      settings = argv[i + 1];
    } else {
      std::fprintf(stderr, "core-station: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // The environment, before the first control: server, PLC, settings file. The clock,
  // the message box, the process starter and the error sink keep their defaults (the
  // system's clock; standard error for messages and run-time error reports).
  MemoryServer server;
  vk::Env().server = &server;
  vk::Env().plc_factory = [] { return std::make_unique<MemoryPlc>(); };
  OwnSettings module(*vk::Env().module, settings);
  vk::Env().module = &module;

  Surface surface;
  {
    vk::Stamp stamp(surface);
    int16_t number = kNumber, machine = 1;
    std::string designation = kDesignation;
    stamp.Init(number, machine, designation);  // the first tick runs at once
    for (int16_t n = 1; n <= ticks; ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
      server.StationSends(n);
      server.Deliver();
      surface.timer.Tick();
    }
    bool terminate = true;
    stamp.Terminate(terminate);
  }
  vk::Env().server = nullptr;
  vk::Env().plc_factory = nullptr;
  vk::ReleasePlcForThisThread();
  vk::Env().module = &module.library;
  return 0;
}
