// varkelon_soak: a long run of simulated ticks. Many stations on the simulation, faults
// switched on and off every few simulated seconds, a 1 KiB log limit so that every log
// is shortened all the time; it checks that the resident memory and the open
// descriptors stay flat, that every log holds whole lines only, that a file fault is
// told once per cause, and that the exchange is back in order once the faults are off.
// Run as root, it also fills up the logs' disk (a small tmpfs of its own) now and then.
//
//   varkelon_soak [--seconds N] [--stations N] [--fault-every SECONDS] [--seed N]
//                 [--folder DIR]
//
// Time is simulated: each round is one second of the control's clock, with one tick of
// every station whose timer is on, so a wall-clock minute holds hours of exchange.
// Exit 0 when every check passed, 1 when one failed, 2 on bad arguments.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "control/stamp.h"
#include "fakes.h"
#include "platform/environment.h"
#include "platform/sim/sim_process.h"
#include "platform/sim/sim_world.h"
#include "support/file_faults.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  double seconds = 120;
  int stations = 200;
  int fault_every = 4;  // simulated seconds between two switches
  unsigned seed = 13;
  std::string folder;  // empty: a fresh folder under the temporary folder, removed after
};

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    char* end = nullptr;
    if (a == "--seconds") {
      o.seconds = std::strtod(v.c_str(), &end);
      if (*end != '\0' || !(o.seconds > 0)) return false;
    } else if (a == "--stations") {
      o.stations = static_cast<int>(std::strtol(v.c_str(), &end, 10));
      if (*end != '\0' || o.stations < 1 || o.stations > 32767) return false;
    } else if (a == "--fault-every") {
      o.fault_every = static_cast<int>(std::strtol(v.c_str(), &end, 10));
      if (*end != '\0' || o.fault_every < 1) return false;
    } else if (a == "--seed") {
      o.seed = static_cast<unsigned>(std::strtoul(v.c_str(), &end, 10));
      if (*end != '\0') return false;
    } else if (a == "--folder") {
      o.folder = v;
    } else {
      return false;
    }
  }
  return true;
}

// The control's clock, moved by the run.
struct SimulatedClock : vk::Clock {
  vk::DateTime now = vk::FromCivil({2026, 12, 18, 6, 0, 0});
  vk::DateTime Now() override { return now; }
  void Advance(int seconds) { now += seconds / 86400.0; }
};

long ResidentKib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(d);
  return n - 1;  // the one opendir holds
}

// A log line as the writer makes it: "K; dd:mm:yyyy; hh:mm:ss; text" or the
// shortening's "T; <date>; <time>; File size reduced".
bool WholeLine(const std::string& line) {
  if (line.find_first_of("\r\n") != std::string::npos) return false;
  if (line.rfind("T; ", 0) == 0 && line.size() > 20 &&
      line.compare(line.size() - 19, 19, "; File size reduced") == 0) {
    return true;
  }
  auto at = [&](size_t i, char c) { return line.size() > i && line[i] == c; };
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) {
      if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
    }
    return true;
  };
  return line.size() >= 25 && std::isalpha(static_cast<unsigned char>(line[0])) && at(1, ';') &&
         at(2, ' ') && digits(3, 2) && at(5, ':') && digits(6, 2) && at(8, ':') && digits(9, 4) &&
         at(13, ';') && at(14, ' ') && digits(15, 2) && at(17, ':') && digits(18, 2) &&
         at(20, ':') && digits(21, 2) && at(23, ';') && at(24, ' ');
}

struct LogCheck {
  int files = 0;
  long lines = 0;
  std::vector<std::string> faults;  // the first few
};

// Every log of `folder`: whole lines, each ending in CR LF; with `near_limit`, not far
// past its limit either (on a full disk a log outgrows it, as it cannot be shortened,
// and comes back a tenth of the limit per line once it can).
void CheckLogs(const std::string& folder, LogCheck& check, bool near_limit) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".log") continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string content = s.str();
    ++check.files;
    auto fault = [&](const std::string& what) {
      if (check.faults.size() < 10) check.faults.push_back(it->path().string() + ": " + what);
    };
    if (content.empty()) continue;
    if (content.size() < 2 || content.compare(content.size() - 2, 2, "\r\n") != 0) {
      fault("does not end with CR LF");
    }
    // 1 KiB and the line that was written last.
    if (near_limit && content.size() > 1024 + 512)
      fault("holds " + std::to_string(content.size()) + " bytes");
    size_t pos = 0;
    while (pos < content.size()) {
      size_t end_of_line = content.find("\r\n", pos);
      if (end_of_line == std::string::npos) end_of_line = content.size();
      const std::string line = content.substr(pos, end_of_line - pos);
      if (!WholeLine(line)) fault("a torn or glued line: '" + line.substr(0, 80) + "'");
      ++check.lines;
      pos = end_of_line + 2;
    }
  }
}

// One fault of the simulation or of the files, switched on and off.
struct Fault {
  const char* name;
  std::function<void(bool on)> set;
  bool on = false;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: varkelon_soak [--seconds N] [--stations N] [--fault-every SECONDS] "
                 "[--seed N] [--folder DIR]\n");
    return 2;
  }
  const bool own_folder = o.folder.empty();
  if (own_folder) {
    o.folder =
        (fs::temp_directory_path() / ("varkelon-soak-" + std::to_string(::getpid()))).string();
  }
  const std::string etc = o.folder + "/etc", disk = o.folder + "/disk", logs = disk + "/logs";
  fs::create_directories(etc);
  fs::create_directories(disk);
  // As root the logs lie on a small disk of their own that the run fills up now and then;
  // the mount is private to this process and goes with it.
  const bool small_disk =
      ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
      ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
      ::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") == 0;
  if (!small_disk) {
    std::printf(
        "soak: cannot mount a disk of its own for the logs (needs root and the right "
        "to mount): the logs' disk is not filled up\n");
  }
  fs::create_directories(logs);
  {
    std::ofstream ini(etc + "/DI_Varkelon.ini", std::ios::binary);
    ini << "[General]\r\nLogfilePath=" << logs
        << "\r\nLogfileSize=1\r\nLogfileLevel=3\r\nTimerNewConnection=5\r\n"
           "TimerTestConnection=3\r\nTimerTimeOut=1\r\n";
  }

  SimulatedClock clock;
  // The UI thread's queue, run by the pump and after every round.
  vk::sim::RecordingQueue queue;
  vk::test::FakeModule module;
  module.folder = etc;
  long error_reports = 0;
  long append_faults = 0, shorten_faults = 0, other_faults = 0, ends = 0;
  vk::sim::SimWorld world(queue);
  world.wait = [](int) {};  // delays pass in simulated time
  vk::sim::SimProcess process(world);
  vk::Environment& env = vk::Env();
  env.clock = &clock;
  env.module = &module;
  env.server = &world;
  env.plc_factory = world.PlcFactory();
  env.error_sink_factory = [&] { return std::make_unique<vk::test::CountingSink>(&error_reports); };
  env.file_fault = [&](const vk::FileFault& f) {
    if (f.error == 0) {
      ++ends;
    } else if (f.action == vk::FileFault::Action::AppendLog) {
      ++append_faults;
    } else if (f.action == vk::FileFault::Action::ShortenLog) {
      ++shorten_faults;
    } else {
      ++other_faults;
      if (other_faults <= 5) std::fprintf(stderr, "soak: %s\n", f.Text().c_str());
    }
  };

  std::vector<std::unique_ptr<vk::test::QuietSurface>> surfaces;
  std::vector<std::unique_ptr<vk::Stamp>> stamps;
  std::vector<vk::StationNames> names;
  for (int n = 1; n <= o.stations; ++n) {
    process.AddStation("S", static_cast<int16_t>(n));
    names.push_back(vk::StationNames::For("S", static_cast<int16_t>(n)));
    surfaces.push_back(std::make_unique<vk::test::QuietSurface>(queue));
    stamps.push_back(std::make_unique<vk::Stamp>(*surfaces.back()));
  }
  for (int n = 1; n <= o.stations; ++n) {
    int16_t number = static_cast<int16_t>(n), machine = 1;
    std::string designation = "S";
    stamps[static_cast<size_t>(n - 1)]->Init(number, machine, designation);
  }

  std::mt19937 random(o.seed);
  int folder_removals = 0, disk_fills = 0;
  std::vector<Fault> faults = {
      {"server down", [&](bool on) { world.server_down = on; }},
      {"connect fails", [&](bool on) { world.connect_fails = on; }},
      {"data access fails", [&](bool on) { world.access_fails = on; }},
      {"server reads fail", [&](bool on) { world.server_reads.all = on; }},
      {"server writes fail", [&](bool on) { world.server_writes.all = on; }},
      {"PLC reads fail", [&](bool on) { world.plc_reads.all = on; }},
      {"PLC writes fail", [&](bool on) { world.plc_writes.all = on; }},
      {"server reads time out", [&](bool on) { world.server_read_delay_ms = on ? 5000 : 0; }},
      {"a quarter of the stations not in order",
       [&](bool on) {
         for (size_t i = 0; i < names.size(); i += 4) {
           world.SetStationStatus(names[i].station, vk::Value::Int16(on ? 2 : 1));
         }
       }},
      {"log disk full",
       [&](bool on) {
         if (!small_disk) return;
         const std::string filler = disk + "/filler";
         if (!on) {
           ::unlink(filler.c_str());
           return;
         }
         ++disk_fills;
         const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
         const std::string block(4096, 'f');
         for (size_t size : {block.size(), size_t{1}}) {
           while (fd >= 0 && ::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
           }
         }
         if (fd >= 0) ::close(fd);
       }},
      {"log folder removed",
       [&](bool on) {
         std::error_code ec;
         if (on) {
           fs::remove_all(logs, ec);
           ++folder_removals;
         } else {
           fs::create_directories(logs, ec);
         }
       }},
  };

  auto round = [&] {
    for (auto& s : surfaces) {
      if (s->timer.enabled && s->timer.on_tick) s->timer.on_tick();
    }
    queue.RunAll();
    process.Advance(1.0);
    queue.RunAll();
    clock.Advance(1);
  };

  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(o.seconds);
  const auto warm_up = start + std::chrono::duration<double>(std::max(5.0, o.seconds / 6));
  long baseline_rss = -1, max_rss = -1, last_rss = -1;
  int baseline_fds = -1, max_fds = -1;
  long rounds = 0, switches = 0;
  LogCheck logs_check;
  auto next_sample = start;
  auto next_progress = start + std::chrono::seconds(10);
  auto sample = [&](bool folder_there, bool near_limit) {
    last_rss = ResidentKib();
    const int fds = OpenDescriptors();
    if (Clock::now() >= warm_up) {
      if (baseline_rss < 0) {
        baseline_rss = last_rss;
        baseline_fds = fds;
      }
      max_rss = std::max(max_rss, last_rss);
      max_fds = std::max(max_fds, fds);
    }
    if (folder_there) CheckLogs(logs, logs_check, near_limit);
  };

  // The rounds after the faults, within the time asked for.
  constexpr int kRecoveryRounds = 60;
  auto recovery_time = [&] {
    const auto spent = Clock::now() - start;
    return rounds == 0 ? spent : spent / rounds * kRecoveryRounds;
  };
  while (Clock::now() + recovery_time() < deadline) {
    round();
    ++rounds;
    if (rounds % o.fault_every == 0) {
      Fault& f = faults[random() % faults.size()];
      f.on = !f.on;
      f.set(f.on);
      ++switches;
    }
    const auto now = Clock::now();
    if (now >= next_sample) {
      sample(!faults.back().on, false);
      next_sample = now + std::chrono::seconds(2);
    }
    if (now >= next_progress) {
      std::printf(
          "soak: %.0f s of %.0f, %ld simulated s, %ld fault switches, RSS %.1f MiB, %d "
          "descriptors, %ld log lines checked\n",
          std::chrono::duration<double>(now - start).count(), o.seconds, rounds, switches,
          last_rss / 1024.0, OpenDescriptors(), logs_check.lines);
      std::fflush(stdout);
      next_progress = now + std::chrono::seconds(10);
    }
  }

  // Every fault off; then the exchange must come back in every station within the
  // reconnection wait and a few cycles.
  for (Fault& f : faults) {
    if (f.on) f.set(false);
    f.on = false;
  }
  std::vector<int> received_before;
  for (const auto& s : process.stations()) received_before.push_back(s.received_data);
  for (int i = 0; i < kRecoveryRounds; ++i) round();
  rounds += kRecoveryRounds;
  sample(true, true);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<std::string> failures;
  int not_in_order = 0, not_moving = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (world.PlcValue(names[i].status) != vk::Value::Int16(3)) ++not_in_order;
    if (process.stations()[i].received_data <= received_before[i]) ++not_moving;
  }
  if (not_in_order > 0) {
    failures.push_back(std::to_string(not_in_order) + " stations not back at status 3");
  }
  if (not_moving > 0) {
    failures.push_back(std::to_string(not_moving) + " stations took in no array at the end");
  }
  // Flat: after the warm-up the memory may breathe, not grow.
  const long rss_margin = std::max(4096L, baseline_rss / 20);
  if (baseline_rss < 0) {
    failures.push_back("the run ended before its warm-up");
  } else {
    if (max_rss > baseline_rss + rss_margin || last_rss > baseline_rss + rss_margin) {
      failures.push_back("RSS grew from " + std::to_string(baseline_rss) + " KiB to " +
                         std::to_string(max_rss) + " KiB");
    }
    if (max_fds > baseline_fds) {
      failures.push_back("descriptors grew from " + std::to_string(baseline_fds) + " to " +
                         std::to_string(max_fds));
    }
  }
  for (const std::string& f : logs_check.faults) failures.push_back(f);
  // Once per cause: per log and episode (the folder removed, the disk full) at most one
  // fault and one end of each action, append and shorten.
  const long most = 4L * o.stations * (folder_removals + disk_fills + 1);
  if (append_faults + shorten_faults + ends > most) {
    failures.push_back(std::to_string(append_faults + shorten_faults) + " faults and " +
                       std::to_string(ends) + " ends told for " +
                       std::to_string(folder_removals + disk_fills) + " episodes");
  }
  if (other_faults > 0) failures.push_back(std::to_string(other_faults) + " other file faults");

  std::printf(
      "soak: %.0f s wall, %d stations, %ld simulated s (%.1f h), %ld fault switches, "
      "%d removals of the log folder, %d full disks\n"
      "soak: RSS %.1f MiB after the warm-up, %.1f MiB at most, %.1f MiB at the end; "
      "descriptors %d after the warm-up, %d at most\n"
      "soak: %ld log lines checked in %d files, %ld run-time error reports; told: %ld append "
      "faults, %ld shorten faults, %ld ends\n",
      wall, o.stations, rounds, rounds / 3600.0, switches, folder_removals, disk_fills,
      baseline_rss / 1024.0, max_rss / 1024.0, last_rss / 1024.0, baseline_fds, max_fds,
      logs_check.lines, logs_check.files, error_reports, append_faults, shorten_faults, ends);
  for (auto& s : stamps) {
    bool value = true;
    s->Terminate(value);
  }
  stamps.clear();
  surfaces.clear();
  if (small_disk) ::umount2(disk.c_str(), MNT_DETACH);
  if (own_folder) {
    std::error_code ec;
    fs::remove_all(o.folder, ec);
  }
  if (!failures.empty()) {
    for (const std::string& f : failures) std::printf("soak: FAILED: %s\n", f.c_str());
    return 1;
  }
  std::printf("soak: passed\n");
  return 0;
}
