#include "platform/poll_event_loop.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace vk {

using Clock = std::chrono::steady_clock;

struct PollEventLoop::WatchEntry {
  int fd = -1;
  bool want_write = false;
  bool alive = true;
  std::function<void(unsigned)> on_ready;
};

struct PollEventLoop::TimerEntry {
  Clock::time_point due;
  bool active = false;
  bool alive = true;
  std::function<void()> on_time;
};

namespace {

// The handles only mark their entries; the loop lets go of dead ones in its next pass.
class PollWatch : public EventLoop::SocketWatch {
 public:
  explicit PollWatch(std::shared_ptr<PollEventLoop::WatchEntry> entry) : entry_(std::move(entry)) {}
  ~PollWatch() override { entry_->alive = false; }
  void SetWantWrite(bool want) override { entry_->want_write = want; }

 private:
  std::shared_ptr<PollEventLoop::WatchEntry> entry_;
};

class PollTimer : public EventLoop::LoopTimer {
 public:
  explicit PollTimer(std::shared_ptr<PollEventLoop::TimerEntry> entry) : entry_(std::move(entry)) {}
  ~PollTimer() override {
    entry_->alive = false;
    entry_->active = false;
  }
  void StartIn(std::chrono::milliseconds delay) override {
    entry_->due = Clock::now() + std::max(delay, std::chrono::milliseconds(0));
    entry_->active = true;
  }
  void Stop() override { entry_->active = false; }
  bool Active() const override { return entry_->active; }

 private:
  std::shared_ptr<PollEventLoop::TimerEntry> entry_;
};

template <class Entry>
void DropDead(std::vector<std::shared_ptr<Entry>>& entries) {
  entries.erase(
      std::remove_if(entries.begin(), entries.end(), [](const auto& e) { return !e->alive; }),
      entries.end());
}

}  // namespace

PollEventLoop::PollEventLoop() = default;

PollEventLoop::~PollEventLoop() {
  for (auto& w : watches_) w->on_ready = nullptr;
  for (auto& t : timers_) t->on_time = nullptr;
}

void PollEventLoop::Post(std::function<void()> task) {
  if (task) tasks_.push_back(std::move(task));
}

std::unique_ptr<EventLoop::SocketWatch> PollEventLoop::Watch(
    int fd, std::function<void(unsigned)> on_ready) {
  auto entry = std::make_shared<WatchEntry>();
  entry->fd = fd;
  entry->on_ready = std::move(on_ready);
  watches_.push_back(entry);
  return std::make_unique<PollWatch>(std::move(entry));
}

std::unique_ptr<EventLoop::LoopTimer> PollEventLoop::MakeTimer(std::function<void()> on_time) {
  auto entry = std::make_shared<TimerEntry>();
  entry->on_time = std::move(on_time);
  timers_.push_back(entry);
  return std::make_unique<PollTimer>(std::move(entry));
}

std::chrono::milliseconds PollEventLoop::UntilNextTimer(std::chrono::milliseconds wait) const {
  Clock::time_point now = Clock::now();
  Clock::duration until = wait;
  for (const auto& t : timers_) {
    if (t->alive && t->active) until = std::min<Clock::duration>(until, t->due - now);
  }
  // Rounded up: a pass that wakes before its timer is due would only wait again.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until);
  return std::max(ms, std::chrono::milliseconds(0));
}

void PollEventLoop::ServeSockets(std::chrono::milliseconds wait) {
  DropDead(watches_);
  polled_.clear();
  polled_entries_.clear();
  for (const auto& w : watches_) {
    polled_.push_back({w->fd, static_cast<short>(POLLIN | (w->want_write ? POLLOUT : 0)), 0});
    polled_entries_.push_back(w);
  }
  timespec timeout{static_cast<time_t>(wait.count() / 1000),
                   static_cast<long>((wait.count() % 1000) * 1000000)};
  int n = ::ppoll(polled_.data(), polled_.size(), &timeout, nullptr);
  if (n <= 0) return;  // nothing ready, or a signal: the next pass looks again
  for (size_t i = 0; i < polled_.size(); ++i) {
    const short revents = polled_[i].revents;
    if (revents == 0) continue;
    WatchEntry& w = *polled_entries_[i];
    // A handler before this one may have dropped this watch.
    if (!w.alive || !w.on_ready) continue;
    unsigned ready = 0;
    // An error or a hang-up is for the reader to find out.
    if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) ready |= kReadable;
    if ((revents & POLLOUT) != 0 && w.want_write) ready |= kWritable;
    if (ready == 0) continue;
    auto handler = w.on_ready;  // the handler may drop its watch
    handler(ready);
  }
  polled_entries_.clear();
}

void PollEventLoop::ServeTimers() {
  DropDead(timers_);
  Clock::time_point now = Clock::now();
  due_.clear();
  for (const auto& t : timers_) {
    if (t->active && t->due <= now) due_.push_back(t);
  }
  std::sort(due_.begin(), due_.end(), [](const auto& a, const auto& b) { return a->due < b->due; });
  for (const auto& t : due_) {
    // A timer that an earlier one stopped, moved or dropped waits for its new time.
    if (!t->alive || !t->active || t->due > now || !t->on_time) continue;
    t->active = false;
    auto handler = t->on_time;  // the handler may drop its timer
    handler();
  }
  due_.clear();
}

void PollEventLoop::ServeTasks() {
  // Only those that wait now: what they post runs in the next pass.
  for (size_t n = tasks_.size(); n > 0 && !tasks_.empty(); --n) {
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    task();
  }
}

void PollEventLoop::RunOnce(std::chrono::milliseconds wait, bool run_tasks) {
  if (run_tasks && !tasks_.empty()) wait = std::chrono::milliseconds(0);
  ServeSockets(UntilNextTimer(std::max(wait, std::chrono::milliseconds(0))));
  ServeTimers();
  if (run_tasks) ServeTasks();
}

bool PollEventLoop::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    // Short passes: `done` may depend on more than this loop (another process, say).
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    RunOnce(std::min(left, std::chrono::milliseconds(20)));
  }
}

void PollEventLoop::Run() {
  quit_ = false;
  while (!quit_) RunOnce(std::chrono::milliseconds(1000));
}

}  // namespace vk
