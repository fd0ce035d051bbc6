#pragma once

// The lines a benchmark gives `make bench` (tools/run-bench.sh), which gathers them
// from every benchmark into one table and ends with the goal lines:
//   figure NAME: MEASURED | GOAL | DETAIL      a row of the table
//   goal NAME: MEASURED (goal BOUND) met|missed
// A figure is a ratio or a count measured in the same run as its reference, since the
// machines the benchmarks run on are shared and noisy; DETAIL names what it was taken
// from.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vk::bench {

/// A number with `decimals` places and its unit ("x", "%", " s" or "").
inline std::string Format(double value, int decimals, const char* unit) {
  char text[64];
  if (!std::isfinite(value)) return std::string("n/a");
  std::snprintf(text, sizeof text, "%.*f%s", decimals, value, unit);
  return text;
}

/// A row of the table without a goal.
inline void Figure(const std::string& name, const std::string& measured,
                   const std::string& detail) {
  std::printf("figure %s: %s | - | %s\n", name.c_str(), measured.c_str(), detail.c_str());
  std::fflush(stdout);
}

/// How a goal's bound holds.
enum class Bound { AtMost, AtLeast };

/// A row of the table and its goal line. A figure that could not be measured (not
/// finite) misses its goal.
inline bool Goal(const std::string& name, double measured, double bound, int decimals,
                 const char* unit, const std::string& detail, Bound kind = Bound::AtMost) {
  const bool met =
      std::isfinite(measured) && (kind == Bound::AtMost ? measured <= bound : measured >= bound);
  const std::string shown = Format(measured, decimals, unit);
  const std::string goal =
      (kind == Bound::AtLeast ? "at least " : "at most ") + Format(bound, decimals, unit);
  std::printf("figure %s: %s | %s | %s\n", name.c_str(), shown.c_str(), goal.c_str(),
              detail.c_str());
  std::printf("goal %s: %s (goal %s) %s\n", name.c_str(), shown.c_str(),
              Format(bound, decimals, unit).c_str(), met ? "met" : "missed");
  std::fflush(stdout);
  return met;
}

/// The command line of a benchmark that takes [--quick] [COUNT]: whether it runs its
/// quick form, and the count (`full` by default, `quick` in the quick form, at least
/// `least` when given).
struct QuickCount {
  bool quick = false;
  int count = 0;
};
inline QuickCount ParseQuickCount(int argc, char** argv, int full, int quick, int least) {
  QuickCount parsed{false, full};
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--quick") {
      parsed.quick = true;
      parsed.count = quick;
    } else {
      parsed.count = std::max(least, std::atoi(argv[i]));
    }
  }
  return parsed;
}

}  // namespace vk::bench
