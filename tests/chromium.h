#pragma once

// Debian's chromium, headless, as the tests of the pages the programs serve run it.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "child_process.h"
#include "test.h"

namespace vk::test {

/// Runs headless chromium on `url` with `action` (--dump-dom, --screenshot=...) and a
/// profile of its own, in a window of `size` ("WIDTH,HEIGHT"); its standard output, or
/// "" when it failed.
inline std::string Chromium(const std::string& url, const std::vector<std::string>& action,
                            const std::string& size = "1000,400") {
  TempDir dir;
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + dir.File("profile"),
                                   "--hide-scrollbars",
                                   "--window-size=" + size,
                                   "--virtual-time-budget=4000"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");  // its sandbox refuses root
  args.insert(args.end(), action.begin(), action.end());
  args.push_back(url);
  ChildProcess chromium("/usr/bin/chromium", args, dir);
  if (!chromium.started() || chromium.Wait(std::chrono::seconds(90)) != 0) {
    ADD_FAILURE() << "chromium failed:\n" << chromium.Err();
    return "";
  }
  return chromium.Out();
}

}  // namespace vk::test
