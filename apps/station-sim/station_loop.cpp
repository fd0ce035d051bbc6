/*
 * Drives many stations' MQTT clients from one thread with epoll. Each station has a Slot that
 * remembers its registered socket and its reconnection wait, and epoll events carry a pointer to
 * that slot; a null pointer marks the eventfd Stop() uses to wake the thread. Run() starts due
 * attempts, waits, serves ready sockets through Serve() and then does the timed work. After
 * anything that may change a client's socket or leave output pending, Watch() brings epoll up to
 * date, and Lost() books a failure and sets the next attempt. When told to stop, the thread says
 * goodbye for all stations before it ends.
 */
#include "station_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vk::station {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kDeclareCheck{250};
constexpr milliseconds kMisc{1000};  // keep-alive pings and overdue attempts
// Reconnection times are not among the deadlines Run() computes, so this bound is what gets a due
// attempt noticed.
constexpr milliseconds kLongestWait{250};
constexpr auto kFarewellLimit = std::chrono::seconds(3);

// Cuts to tenths and leaves out a zero: 2500 ms gives "2.5 s", 10000 ms gives "10 s" and 1050 ms
// gives "1 s".
std::string Seconds(milliseconds ms) {
  long long whole = ms.count() / 1000, tenths = (ms.count() % 1000) / 100;
  return std::to_string(whole) + (tenths != 0 ? "." + std::to_string(tenths) : "") + " s";
}

}  // namespace

// Raises only the soft limit, at most to the hard one. With 1024 soft and 4096 hard, a wish for
// 3064 is met and "" comes back; with 2048 hard the limit becomes 2048 and the shortage is
// returned as text. A limit that cannot be read at the start also gives "".
std::string MakeRoomForFiles(size_t wanted, const std::string& for_what) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "";
  const auto want = static_cast<rlim_t>(wanted);
  if (limit.rlim_cur >= want) return "";
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? want : std::min(want, limit.rlim_max);
  if (raised.rlim_cur > limit.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &raised);
  // The limit is read again, so the answer rests on what is in force and not on the request.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= want) return "";
  return "the limit of open files (" + std::to_string(limit.rlim_cur) + ", at most " +
         std::to_string(limit.rlim_max) + ") is below the " + std::to_string(wanted) + " that " +
         for_what + " need; those beyond it cannot connect";
}

// Epoll will hold pointers into `slots_`, so the vector must not grow or move its elements once
// the thread runs.
StationLoop::StationLoop(std::vector<std::unique_ptr<SimulatedStation>>& stations, LoopTimes times)
    : stations_(stations), times_(times) {
  slots_.reserve(stations_.size());
  for (auto& s : stations_) {
    Slot slot;
    slot.station = s.get();
    slots_.push_back(slot);
  }
}

// The thread has to end before the descriptors it waits on are closed.
StationLoop::~StationLoop() {
  Stop();
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

bool StationLoop::Start(std::string& error) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.ptr = nullptr;
  if (epoll_ < 0 || wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake) != 0) {
    error = std::string("cannot set up the station loop: ") + std::strerror(errno);
    return false;
  }
  // Started last, when both descriptors are ready. After a failure above there is no thread, and
  // the destructor closes what was opened.
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The flag is set before the wake-up, so the woken thread finds it. Returns after the farewell; a
// second call finds no thread to join and does nothing.
void StationLoop::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  thread_.join();
}

void StationLoop::Run() {
  Clock::time_point now = Clock::now();
  for (Slot& slot : slots_) {
    slot.next_attempt = now;
    slot.wait = times_.reconnect_min;
  }
  idle_ = slots_.size();
  Clock::time_point next_records = now + times_.records, next_status = now + times_.status,
                    next_declare = now + kDeclareCheck, next_misc = now + kMisc;
  std::vector<epoll_event> events(512);
  while (!stopping_) {
    now = Clock::now();
    StartAttempts(now);
    auto until = std::min({next_records, next_status, next_declare, next_misc, now + kLongestWait});
    // A deadline already past must become 0, as a negative timeout would make epoll_wait block
    // without end.
    int timeout = static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<milliseconds>(until - now).count()));
    // An interrupted wait gives -1, which skips the event loop and goes on to the timed work.
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t count = 0;
        // Reading resets the eventfd; otherwise it would stay readable and end each wait at once.
        [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
        continue;
      }
      // No attempt starts while a batch is handled, so an event cannot belong to an older socket
      // of its slot.
      Serve(*static_cast<Slot*>(events[i].data.ptr), events[i].events);
    }
    now = Clock::now();
    // In step, as the stations of one machine cycle publish.
    if (now >= next_records) {
      // Adding to the old deadline keeps the rhythm: with 3 s, a pass at 3.02 s still leaves the
      // next at 6 s. The checks further down count from `now`, as they need only rough spacing.
      next_records += times_.records;
      for (Slot& slot : slots_) {
        slot.station->PublishRecords();
        Watch(slot);
      }
    }
    if (now >= next_status) {
      next_status += times_.status;
      for (Slot& slot : slots_) {
        slot.station->PublishStatus();
        Watch(slot);
      }
    }
    if (now >= next_declare) {
      next_declare = now + kDeclareCheck;
      for (Slot& slot : slots_) {
        slot.station->DeclareMissing(now);
        Watch(slot);
      }
    }
    if (now >= next_misc) {
      next_misc = now + kMisc;
      for (Slot& slot : slots_) {
        SimulatedStation& s = *slot.station;
        if (slot.fd < 0) continue;
        if (slot.attempting && s.AttemptOverdue(now, times_.connect_timeout)) {
          s.Drop("no answer from the broker within " + Seconds(times_.connect_timeout));
          Lost(slot);
        } else if (!s.Misc()) {
          Lost(slot);
        } else {
          Watch(slot);
        }
      }
    }
  }
  Farewell();
}

void StationLoop::Serve(Slot& slot, uint32_t events) {
  SimulatedStation& s = *slot.station;
  bool ok = true;
  // Errors and hang-ups go to Read() too, so that the library meets the failure and its cause gets
  // told. Write() must not follow a failed Read(), which has destroyed the client.
  if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) ok = s.Read();
  if (ok && (events & EPOLLOUT) != 0) ok = s.Write();
  if (!ok) {
    Lost(slot);
    return;
  }
  // The broker's acceptance came during the Read() above. It frees a place for another attempt and
  // resets the wait to its minimum.
  if (slot.attempting && s.connected()) {
    slot.attempting = false;
    --attempts_;
    slot.wait = times_.reconnect_min;
  }
  Watch(slot);
}

void StationLoop::Watch(Slot& slot) {
  int fd = slot.station->socket();
  if (fd < 0) {
    slot.fd = -1;  // closing it took it out of the set
    return;
  }
  // Write readiness is asked for only while output is pending; an idle socket is nearly always
  // writable and would keep the loop spinning.
  uint32_t want = EPOLLIN | (slot.station->want_write() ? EPOLLOUT : 0u);
  if (fd == slot.fd && want == slot.events) return;
  epoll_event e{};
  e.events = want;
  e.data.ptr = &slot;
  int op = fd == slot.fd ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epoll_, op, fd, &e) != 0 && errno == EEXIST) {
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e);
  }
  slot.fd = fd;
  slot.events = want;
}

// Each failure in a row doubles the wait up to the maximum: with 1 s and 5 s as bounds the waits
// are 1, 2, 4, 5, 5.
void StationLoop::Lost(Slot& slot) {
  if (slot.attempting) {
    slot.attempting = false;
    --attempts_;
  }
  ++idle_;
  // A new socket often gets the number of the closed one. Were the old number kept, Watch() could
  // take it for already registered and never add it.
  slot.fd = -1;
  slot.events = 0;
  slot.next_attempt = Clock::now() + slot.wait;
  slot.wait = std::min(slot.wait * 2, times_.reconnect_max);
}

// Limits how many attempts are open at once, so thousands of stations do not all reach the broker
// together. Slots left over get their turn in later passes, as places come free.
void StationLoop::StartAttempts(Clock::time_point now) {
  if (idle_ == 0) return;
  for (Slot& slot : slots_) {
    if (attempts_ >= times_.attempts_at_once) return;
    if (slot.fd >= 0 || slot.attempting || slot.station->socket() >= 0) continue;
    if (now < slot.next_attempt) continue;
    // Taken off before the attempt; Lost() adds it back if Connect() fails at once.
    --idle_;
    if (slot.station->Connect()) {
      slot.attempting = true;
      ++attempts_;
      Watch(slot);
    } else {
      Lost(slot);
    }
  }
}

// Sends each connected station's last status and disconnect, then serves the sockets until all are
// closed or 3 s have passed. Stations without a connection have no socket after Leave() and hold
// nothing up.
void StationLoop::Farewell() {
  for (Slot& slot : slots_) {
    slot.station->Leave();
    Watch(slot);
  }
  std::vector<epoll_event> events(512);
  Clock::time_point deadline = Clock::now() + kFarewellLimit;
  auto open = [&] {
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.fd >= 0; });
  };
  while (open() && Clock::now() < deadline) {
    // The short timeout lets the deadline be checked even when no socket stirs.
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
        continue;
      }
      Slot& slot = *static_cast<Slot*>(events[i].data.ptr);
      SimulatedStation& s = *slot.station;
      bool ok = true;
      if ((events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) ok = s.Read();
      if (ok && (events[i].events & EPOLLOUT) != 0) ok = s.Write();
      if (ok) {
        Watch(slot);
      } else {
        // Lost() is not used here, as no further attempt is wanted.
        slot.fd = -1;
      }
    }
  }
}

}  // namespace vk::station
