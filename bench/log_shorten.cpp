// Shortening the largest log (limit 32767 x 1024 bytes, about 32 MB) against a plain
// copy of the same file: the shortening rewrites the whole file on the UI thread, so it
// should cost no more than about twice a copy. A plain harness (make bench):
//   bench_log_shorten [--quick] [repetitions]      (quick: one repetition)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "bench_report.h"
#include "control/records.h"
#include "support/log_file.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int32_t kLargestLimit = 32767;

// Lines of the lengths the control writes: communication texts, transfer details and
// the odd error line, 40 to 120 bytes each.
void WriteLog(const fs::path& path, std::uintmax_t at_least) {
  static const char* const texts[] = {
      "21:22:05 Daten an SPS uebertragen, Zaehler ",
      "Data: PLC order counter read, array counter ",
      "21:22:05 Verbindung zum Server hergestellt ",
      "Orvi_ObjDataAccess_Notify ",
      "21:22:05 Station meldet Fehlerstatus 2, Warten auf Test der Verbindung, Versuch ",
  };
  static const char* const kinds[] = {"K", "T", "K", "T", "E"};
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::uintmax_t written = 0;
  for (unsigned n = 0; written <= at_least; ++n) {
    const std::string line = std::string(kinds[n % 5]) + "; 18:12:2026; 21:22:05; " + texts[n % 5] +
                             std::to_string(n) + "\r\n";
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    written += line.size();
  }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = vk::bench::ParseQuickCount(argc, argv, 7, 1, 1).count;
  const fs::path folder =
      fs::temp_directory_path() / ("varkelon-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path master = folder / "master.log";
  const fs::path log = folder / "Varkelon-M1_3.log";
  const fs::path copy = folder / "copy.log";

  const std::uintmax_t limit = static_cast<std::uintmax_t>(kLargestLimit) * 1024;
  WriteLog(master, limit);
  const std::uintmax_t size = fs::file_size(master);
  std::printf("log of %ju bytes (limit %ju)\n", size, limit);

  vk::InterfaceStateRecord r;
  r.LogfileSize = kLargestLimit;
  r.LogfileName = log.string();

  std::vector<double> shorten, plain, ratios;
  bool ok = true;
  for (int i = 0; i < repetitions; ++i) {
    fs::copy_file(master, log, fs::copy_options::overwrite_existing);

    const auto t0 = Clock::now();
    vk::BegrenzeLogDatei(r, r.LogfileName);
    const auto t1 = Clock::now();
    fs::copy_file(master, copy, fs::copy_options::overwrite_existing);
    const auto t2 = Clock::now();

    if (fs::file_size(log) >= size) ok = false;  // the shortening must have happened
    shorten.push_back(Seconds(t1 - t0));
    plain.push_back(Seconds(t2 - t1));
    ratios.push_back(shorten.back() / plain.back());
    std::printf("run %d: shorten %.1f ms, copy %.1f ms, ratio %.2f\n", i + 1, shorten.back() * 1e3,
                plain.back() * 1e3, ratios.back());
  }
  std::printf("median: shorten %.1f ms, copy %.1f ms, ratio %.2f (goal <= 2)\n",
              Median(shorten) * 1e3, Median(plain) * 1e3, Median(ratios));
  char detail[120];
  std::snprintf(detail, sizeof detail, "shortening a %.0f MB log %.0f ms vs copying it %.0f ms",
                static_cast<double>(size) / 1e6, Median(shorten) * 1e3, Median(plain) * 1e3);
  vk::bench::Goal("log-shorten-ratio", Median(ratios), 2, 2, "x", detail);

  std::error_code ec;
  fs::remove_all(folder, ec);
  if (!ok) {
    std::printf("the log was not shortened\n");
    return 1;
  }
  return 0;
}
