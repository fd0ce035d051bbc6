#pragma once

// Fakes that need no test framework, for the soak and the benchmarks as well as the
// tests. The quiet ones keep only what the control reads back, so that a long run
// neither grows with what it records nor spends its time on it.

#include <functional>
#include <string>
#include <utility>

#include "platform/services.h"
#include "platform/sim/recording_queue.h"
#include "platform/surface.h"

namespace vk::test {

struct FakeModule : ModuleInfo {
  std::string folder;
  std::string LibraryFolder() override { return folder; }
  std::string LibraryBaseName() override { return "DI_Varkelon"; }
};

/// Counts the run-time error reports and keeps nothing else.
struct CountingSink : ErrorSink {
  long* count;
  explicit CountingSink(long* c) : count(c) {}
  void ErrMessage(double, const std::string&, const std::string&, const std::string&,
                  bool) override {
    ++*count;
  }
};

struct QuietLabel : TextLabel {
  std::string text;
  const std::string& Text() const override { return text; }
  void SetText(const std::string& t) override { text = t; }
};

struct QuietShape : IndicatorShape {
  int32_t colour = 0;
  int32_t FillColor() const override { return colour; }
  void SetFillColor(int32_t c) override { colour = c; }
};

/// Nobody clicks it: the click handler is not kept.
struct QuietButton : CommandButton {
  std::string caption;
  bool enabled = true;
  int32_t back = 0xC0C0C0;
  std::string Caption() const override { return caption; }
  void SetCaption(const std::string& c) override { caption = c; }
  bool Enabled() const override { return enabled; }
  void SetEnabled(bool e) override { enabled = e; }
  int32_t BackColor() const override { return back; }
  void SetBackColor(int32_t c) override { back = c; }
  void SetOnClick(std::function<void()>) override {}
};

/// Ticks when the run calls `on_tick`, if it is enabled.
struct QuietTimer : CycleTimer {
  bool enabled = false;
  std::function<void()> on_tick;
  void SetInterval(int) override {}
  bool Enabled() const override { return enabled; }
  void SetEnabled(bool e) override { enabled = e; }
  void SetOnTick(std::function<void()> h) override { on_tick = std::move(h); }
};

/// Every text is its key.
struct QuietLanguage : LanguageSelector {
  std::string GetText(const std::string& key) override { return key; }
  int32_t LanguageId() override { return 1; }
  void SetOnLanguageChange(std::function<void(int32_t)>) override {}
};

/// Runs the tasks of `queue`, when there is one, as the UI thread's event loop would.
struct QuietPump : MessagePump {
  sim::RecordingQueue* queue = nullptr;
  void ProcessPending() override {
    if (queue != nullptr) queue->RunAll();
  }
};

/// A Stamp's surface that shows nothing; its pump runs `queue` when given one.
struct QuietSurface : StampSurface {
  QuietLabel heading, comm, error;
  QuietShape shape;
  QuietButton reset, level, logfile;
  QuietTimer timer;
  QuietLanguage language;
  QuietPump pump;
  QuietSurface() = default;
  explicit QuietSurface(sim::RecordingQueue& queue) { pump.queue = &queue; }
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
  double HeightTwips() const override { return 1140; }
};

}  // namespace vk::test
