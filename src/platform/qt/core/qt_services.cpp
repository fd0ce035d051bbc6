#include "platform/qt/core/qt_services.h"

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

namespace vk {

using SteadyClock = std::chrono::steady_clock;

namespace {

uint64_t g_late_ticks = 0;  // UI thread only, like every timer

/// Where the thread's loop is in the turns of its cycle timers and task queues: inside
/// a tick or a pump (a handler that lets events run), and what ran last, so that
/// neither side runs more than its turn while the other waits. UI thread only.
struct Turns {
  enum class Side { None, Ticks, Tasks };
  int pump_depth = 0;
  bool in_tick = false;
  Side side = Side::None;  // whose turn runs: the side that ran last
  int items = 0;           // what that side ran in its turn
  // How much longer the ticks ran than the tasks while both had work: the ticks' turn
  // is over at +kTurnMs, the tasks' at -kTurnMs; a side that runs alone banks no more
  // than that. Ticks may take far longer than tasks (each waits for its peers), so
  // turns of equal time, not of equal count, give each side half of the thread when
  // both have work.
  SteadyClock::duration balance{};
  std::vector<QtTaskQueue::Shared*> queues;  // the queues of this thread, while they live
  // The queues' wake-up: a zero-time timer of the application, and the queues it serves
  // when it fires. A timer started on its own thread wakes nothing (no event posted, no
  // write to the loop's wake-up descriptor), unlike a queued call.
  QPointer<QTimer> wake_up;
  std::vector<std::shared_ptr<QtTaskQueue::Shared>> to_serve;
  uint64_t wakeups = 0;  // wake-ups asked for, by every queue of the thread

  /// Inside a tick or a pump: no tick may start here, and a task runs only while no
  /// tick is due (the due ones come first, once the handler has ended).
  bool InHandler() const { return in_tick || pump_depth > 0; }

  /// Runs `item` as one of side `s`: a turn of its own when the other side ran last.
  template <class Item>
  void Run(Side s, Item&& item) {
    if (side != s) {
      side = s;
      items = 0;
    }
    ++items;
    struct Timed {
      Turns& turns;
      Side side;
      SteadyClock::time_point start = SteadyClock::now();
      ~Timed() {
        const SteadyClock::duration took = SteadyClock::now() - start;
        turns.balance += side == Side::Ticks ? took : -took;
      }
    } timed{*this, s};
    item();
  }
  /// Whether the turn of `s` has had its share, so the other side goes next if it
  /// waits: kTurnItems items, or kTurnMs more time than the other side had.
  bool TurnOver(Side s) const {
    if (side != s) return false;
    if (items >= QtTaskQueue::kTurnItems) return true;
    const auto share = std::chrono::milliseconds(QtTaskQueue::kTurnMs);
    return s == Side::Ticks ? balance >= share : balance <= -share;
  }
  /// The other side's turn found nothing to run: `s` goes on with a new turn.
  void NoneRan(Side s) {
    if (side == s) side = Side::None;
  }
  /// `s` has had its turn and the other side has nothing: it runs on, and what it
  /// runs alone is not held against it later.
  void Alone(Side s) {
    const SteadyClock::duration share = std::chrono::milliseconds(QtTaskQueue::kTurnMs);
    balance = s == Side::Ticks ? std::min(balance, share) : std::max(balance, -share);
    items = 0;
  }
};

Turns& ThreadTurns() {
  thread_local Turns turns;
  return turns;
}

/// Has the loop serve `queue` soon: at its next turn of timers, whether it waits in
/// its poll or runs a pump. The application must exist.
void WakeFor(std::shared_ptr<QtTaskQueue::Shared> queue) {
  Turns& turns = ThreadTurns();
  ++turns.wakeups;
  turns.to_serve.push_back(std::move(queue));
  if (!turns.wake_up) {
    // A child of the application, so a new application gets a timer of its own.
    turns.wake_up = new QTimer(QCoreApplication::instance());
    turns.wake_up->setSingleShot(true);
    QObject::connect(turns.wake_up, &QTimer::timeout, [] { QtTaskQueue::ServeWoken(); });
  }
  if (!turns.wake_up->isActive()) turns.wake_up->start(0);
}

}  // namespace

uint64_t QtCycleTimer::LateTicks() { return g_late_ticks; }

/// A queue's tasks, shared with its wake-up, so the tasks outlive the QtTaskQueue
/// object. The thread's own: no lock.
struct QtTaskQueue::Shared : std::enable_shared_from_this<Shared> {
  std::deque<std::function<void()>> tasks;
  // The loop is to serve the queue: its wake-up is armed, or it waits for the ticks'
  // turn. A Post then needs none.
  bool awake = false;
  uint64_t wakeups = 0;
  std::thread::id thread = std::this_thread::get_id();

  void Post(std::function<void()> task);
  bool HasTasks() const { return !tasks.empty(); }

  enum class Stop { Done, ForTicks, Wait };
  /// Runs at most `limit` of the waiting tasks, in turns with the due ticks: ForTicks
  /// when it stopped for the ticks of a running pass, Wait when it waits inside a
  /// handler for the due ticks.
  Stop Run(size_t limit);
  /// Serves the tasks found waiting (the posted wake-up), then leaves the loop's other
  /// events their turn before the rest.
  void Serve();
  /// Wakes the loop again for the tasks that wait.
  void Resume();
};

/// The cycle timers of one thread on one QTimer, in deadline order. A timer that is
/// disabled or re-armed leaves its old entry behind, marked stale by the slot's
/// generation, so no operation searches. Timers of one interval, armed one after
/// another, fall due in the order they were armed: such entries queue in a plain FIFO
/// (thousands of stations cost no heap order); only an entry that falls due before
/// the last one queued goes to a heap beside it.
///
/// Ticks run only from the event loop itself, in passes, never inside a tick or a
/// pump: a pass that falls due there waits until the loop has them again. A pass
/// gives the thread's task queues their turns (Turns) between its ticks, whenever
/// tasks wait and the ticks have had theirs.
class QtCycleTimer::Schedule {
 public:
  /// The calling thread's schedule, made with its first timer, gone with its last.
  static Schedule& Acquire() {
    Schedule*& schedule = Current();
    if (schedule == nullptr) schedule = new Schedule;
    ++schedule->users_;
    return *schedule;
  }
  void Release() {
    if (--users_ == 0) {
      Current() = nullptr;
      delete this;
    }
  }
  /// The calling thread's schedule, when it has cycle timers.
  static Schedule* Existing() { return Current(); }

  /// Whether a timer's tick has fallen due.
  bool TicksDue() {
    DropStale();
    return !Empty() && Top().deadline <= SteadyClock::now();
  }
  /// Whether a pass of ticks runs now.
  bool Passing() const { return waking_; }
  /// Runs the due ticks now, one pass, unless a pass runs already.
  void RunDue() {
    if (waking_) return;
    qtimer_.stop();  // the pass arms it again for the next
    Wake();
  }
  /// Calls `resume` once the running pass has ended (posted, outside every tick).
  void ResumeAfterPass(std::function<void()> resume) { resume_.push_back(std::move(resume)); }
  /// The outermost pump has ended: a pass that fell due inside it may run now.
  void AfterPumps() {
    if (deferred_ && !waking_) {
      deferred_ = false;
      Rearm();
    }
  }

  uint32_t Add(QtCycleTimer* timer) {
    uint32_t slot;
    if (free_.empty()) {
      slot = static_cast<uint32_t>(slots_.size());
      slots_.push_back({});
    } else {
      slot = free_.back();
      free_.pop_back();
    }
    slots_[slot].timer = timer;
    return slot;
  }
  void Remove(uint32_t slot) {
    Disarm(slot);
    slots_[slot].timer = nullptr;
    free_.push_back(slot);
  }

  /// Arms `slot` for `deadline`, in place of any earlier arming.
  void Arm(uint32_t slot, SteadyClock::time_point deadline) {
    ++slots_[slot].generation;
    Push(slot, deadline);
    if (!waking_ && (!qtimer_.isActive() || deadline < armed_for_)) Rearm();
  }
  void Disarm(uint32_t slot) { ++slots_[slot].generation; }

 private:
  struct Slot {
    QtCycleTimer* timer = nullptr;
    uint64_t generation = 0;
  };
  struct Entry {
    SteadyClock::time_point deadline;
    uint64_t order;  // equal deadlines tick in the order they were armed
    uint64_t generation;
    uint64_t pass;  // the pass it was armed in: it ticks in a later one
    uint32_t slot;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.deadline != b.deadline ? a.deadline > b.deadline : a.order > b.order;
    }
  };

  Schedule() {
    qtimer_.setSingleShot(true);
    qtimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&qtimer_, &QTimer::timeout, [this] { Wake(); });
  }

  ~Schedule() { ResumeWaiting(); }

  static Schedule*& Current() {
    thread_local Schedule* schedule = nullptr;
    return schedule;
  }

  /// Hands the queues that waited for the pass back to the event loop.
  void ResumeWaiting() {
    std::vector<std::function<void()>> waiting;
    waiting.swap(resume_);
    for (auto& resume : waiting) resume();
  }

  bool Stale(const Entry& e) const {
    const Slot& s = slots_[e.slot];
    return s.timer == nullptr || s.generation != e.generation;
  }

  void Push(uint32_t slot, SteadyClock::time_point deadline) {
    const Entry e{deadline, next_order_++, slots_[slot].generation, pass_, slot};
    if (fifo_.empty() || !Later()(fifo_.back(), e)) {
      fifo_.push_back(e);
    } else {
      heap_.push_back(e);
      std::push_heap(heap_.begin(), heap_.end(), Later());
    }
  }
  bool Empty() const { return fifo_.empty() && heap_.empty(); }
  /// The entry that falls due first; the queue must not be empty.
  bool TopInHeap() const {
    return fifo_.empty() || (!heap_.empty() && Later()(fifo_.front(), heap_.front()));
  }
  const Entry& Top() const { return TopInHeap() ? heap_.front() : fifo_.front(); }
  void Pop() {
    if (TopInHeap()) {
      std::pop_heap(heap_.begin(), heap_.end(), Later());
      heap_.pop_back();
    } else {
      fifo_.pop_front();
    }
  }
  void DropStale() {
    while (!Empty() && Stale(Top())) Pop();
  }

  static bool TasksWait(const Turns& turns) {
    for (QtTaskQueue::Shared* queue : turns.queues) {
      if (queue->HasTasks()) return true;
    }
    return false;
  }
  /// The tasks' turn between two ticks of a pass.
  static void ServeTasks(Turns& turns) {
    std::vector<std::shared_ptr<QtTaskQueue::Shared>> queues;
    for (QtTaskQueue::Shared* queue : turns.queues) queues.push_back(queue->shared_from_this());
    for (const auto& queue : queues) {
      if (queue->Run(SIZE_MAX) == QtTaskQueue::Shared::Stop::ForTicks) break;
    }
    turns.NoneRan(Turns::Side::Ticks);
  }

  /// Ticks every timer that is due, each once, then arms the QTimer for the next.
  /// Inside a pump it leaves them to the loop.
  void Wake() {
    if (waking_) return;
    Turns& turns = ThreadTurns();
    if (turns.InHandler()) {
      deferred_ = true;
      return;
    }
    waking_ = true;
    ++pass_;
    while (!Empty()) {
      const Entry top = Top();
      if (Stale(top)) {
        Pop();
        continue;
      }
      const SteadyClock::time_point now = SteadyClock::now();
      if (top.pass == pass_ || top.deadline > now) break;
      if (turns.TurnOver(Turns::Side::Ticks)) {
        if (TasksWait(turns)) {
          ServeTasks(turns);  // may have moved timers: look at the top again
          continue;
        }
        turns.Alone(Turns::Side::Ticks);
      }
      Pop();
      QtCycleTimer* timer = slots_[top.slot].timer;
      // As a repeating QTimer: the next tick follows the period; one that fell behind
      // follows from now.
      const auto interval = std::chrono::milliseconds(timer->interval_ms_);
      SteadyClock::time_point next = top.deadline + interval;
      if (next < now) next = now + interval;
      if (now - top.deadline > std::chrono::milliseconds(kLateTickMs)) ++g_late_ticks;
      turns.Run(Turns::Side::Ticks, [&] {
        struct InTick {
          Turns& turns;
          explicit InTick(Turns& t) : turns(t) { turns.in_tick = true; }
          ~InTick() { turns.in_tick = false; }
        } in_tick(turns);
        timer->Fire();  // may disable, enable or destroy the timer
      });
      if (!Stale(top)) Push(top.slot, next);
    }
    waking_ = false;
    Rearm();
    ResumeWaiting();
  }

  void Rearm() {
    DropStale();
    if (Empty()) {
      qtimer_.stop();
      return;
    }
    const SteadyClock::time_point deadline = Top().deadline;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    armed_for_ = deadline;
    qtimer_.start(static_cast<int>(std::max<int64_t>(wait.count(), 0)));
  }

  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  std::deque<Entry> fifo_;
  std::vector<Entry> heap_;
  std::vector<std::function<void()>> resume_;
  QTimer qtimer_;
  SteadyClock::time_point armed_for_;
  uint64_t next_order_ = 0, pass_ = 0;
  int users_ = 0;
  bool waking_ = false;
  bool deferred_ = false;  // a pass fell due inside a pump
};

QtCycleTimer::QtCycleTimer() : schedule_(Schedule::Acquire()) { slot_ = schedule_.Add(this); }

QtCycleTimer::~QtCycleTimer() {
  schedule_.Remove(slot_);
  schedule_.Release();
}

void QtCycleTimer::SetInterval(int milliseconds) {
  interval_ms_ = milliseconds;
  if (!enabled_) return;
  // As QTimer::setInterval: a running timer starts again with the new interval.
  enabled_ = false;
  schedule_.Disarm(slot_);
  SetEnabled(true);
}

void QtCycleTimer::SetEnabled(bool enabled) {
  if (!enabled) {
    enabled_ = false;
    schedule_.Disarm(slot_);
  } else if (!enabled_ && interval_ms_ >= 0) {
    enabled_ = true;
    schedule_.Arm(slot_, SteadyClock::now() + std::chrono::milliseconds(interval_ms_));
  }
}

void QtCycleTimer::Fire() {
  auto handler = on_tick_;  // the handler may replace itself or destroy the timer
  if (handler) handler();
}

void QtMessagePump::PumpEvents() {
  if (QCoreApplication::instance() == nullptr) return;
  Turns& turns = ThreadTurns();
  ++turns.pump_depth;
  struct Depth {
    Turns& turns;
    ~Depth() {
      if (--turns.pump_depth > 0) return;
      if (QtCycleTimer::Schedule* schedule = QtCycleTimer::Schedule::Existing()) {
        schedule->AfterPumps();
      }
    }
  } depth{turns};
  QCoreApplication::processEvents();
}

void QtMessagePump::ProcessPending() {
  if (QCoreApplication::instance() == nullptr) return;
  // Every tick's display pumps, so thousands of stations pump thousands of times a
  // second, a few microseconds apart: a pump within kPumpGapUs of the last one, with
  // no task queued since, would find at most a socket or timer event younger than
  // that, which waits for the next pump or the loop instead.
  thread_local SteadyClock::time_point last;
  thread_local uint64_t wakeups_seen = ~uint64_t{0};
  const SteadyClock::time_point now = SteadyClock::now();
  const uint64_t wakeups = ThreadTurns().wakeups;
  if (wakeups == wakeups_seen && now - last < std::chrono::microseconds(kPumpGapUs)) return;
  last = now;
  wakeups_seen = wakeups;
  PumpEvents();
}

void QtTaskQueue::Shared::Post(std::function<void()> task) {
  assert(std::this_thread::get_id() == thread && "a QtTaskQueue is posted to on its own thread");
  if (QCoreApplication::instance() == nullptr || !task) return;
  tasks.push_back(std::move(task));
  if (awake) return;  // served soon anyway: a burst costs one wake-up
  awake = true;
  ++wakeups;
  WakeFor(shared_from_this());
}

QtTaskQueue::Shared::Stop QtTaskQueue::Shared::Run(size_t limit) {
  Turns& turns = ThreadTurns();
  while (limit > 0) {
    QtCycleTimer::Schedule* schedule = QtCycleTimer::Schedule::Existing();
    if (schedule != nullptr) {
      if (turns.InHandler()) {
        // Inside a tick or a pump the due ticks cannot run: the tasks wait for them.
        if (schedule->TicksDue()) return Stop::Wait;
      } else if (turns.TurnOver(Turns::Side::Tasks)) {
        if (schedule->TicksDue()) {
          if (schedule->Passing()) return Stop::ForTicks;  // between two ticks of a pass
          schedule->RunDue();
          turns.NoneRan(Turns::Side::Tasks);
          continue;
        }
        turns.Alone(Turns::Side::Tasks);
      }
    }
    if (tasks.empty()) break;
    std::function<void()> task = std::move(tasks.front());
    tasks.pop_front();
    --limit;
    turns.Run(Turns::Side::Tasks, task);
  }
  return Stop::Done;
}

void QtTaskQueue::Shared::Serve() {
  if (Run(tasks.size()) == Stop::Wait) {
    QtCycleTimer::Schedule* schedule = QtCycleTimer::Schedule::Existing();
    if (schedule != nullptr && schedule->Passing()) {
      // The pass gives them their turn between its ticks, and wakes the queue after it.
      schedule->ResumeAfterPass([self = shared_from_this()] { self->Resume(); });
    } else {
      Resume();
    }
    return;
  }
  if (tasks.empty()) {
    awake = false;
    return;
  }
  Resume();  // more came meanwhile: they follow the loop's other events
}

void QtTaskQueue::Shared::Resume() {
  if (QCoreApplication::instance() == nullptr) {
    awake = false;  // the next Post wakes the next application
    return;
  }
  ++wakeups;
  WakeFor(shared_from_this());
}

void QtTaskQueue::ServeWoken() {
  Turns& turns = ThreadTurns();
  if (turns.to_serve.empty()) return;
  std::vector<std::shared_ptr<Shared>> woken;
  woken.swap(turns.to_serve);
  for (const auto& queue : woken) queue->Serve();
  // Served: the wake-up has nothing left to do, unless a queue asked again.
  if (turns.to_serve.empty() && turns.wake_up) turns.wake_up->stop();
}

QtTaskQueue::QtTaskQueue() : shared_(std::make_shared<Shared>()) {
  ThreadTurns().queues.push_back(shared_.get());
}

QtTaskQueue::~QtTaskQueue() { std::erase(ThreadTurns().queues, shared_.get()); }

void QtTaskQueue::Post(std::function<void()> task) { shared_->Post(std::move(task)); }

uint64_t QtTaskQueue::Wakeups() const { return shared_->wakeups; }

}  // namespace vk
