#pragma once

// Real HTTP requests to a running host, made with curl as a monitoring system or an
// operator would make them, and the host's metrics read back.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "child_process.h"
#include "test.h"

namespace vk::test {

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string type, body;
};

/// One GET of `url`, at most 10 s.
inline HttpAnswer Get(const std::string& url) {
  TempDir dir;
  ChildProcess curl("/usr/bin/curl",
                    {"--silent", "--show-error", "--max-time", "10", "--output", dir.File("body"),
                     "--write-out", "%{http_code} %{content_type}", url},
                    dir);
  HttpAnswer answer;
  if (curl.Wait(std::chrono::seconds(20)) != 0) return answer;
  std::string out = curl.Out();
  answer.status = std::atoi(out.c_str());
  answer.type = out.substr(out.find(' ') + 1);
  answer.body = ReadFile(dir.File("body"));
  return answer;
}

/// GETs `url` every 200 ms until `done` holds for the answer or `deadline` passes; the
/// last answer.
inline HttpAnswer GetUntil(const std::string& url,
                           const std::function<bool(const HttpAnswer&)>& done,
                           std::chrono::steady_clock::time_point deadline) {
  HttpAnswer answer;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    answer = Get(url);
  } while (!done(answer) && std::chrono::steady_clock::now() < deadline);
  return answer;
}

/// The base URL the host printed ("HTTP: http://127.0.0.1:PORT/ ..."), or "".
inline std::string WaitForUrl(ChildProcess& host) {
  if (!host.WaitForOutput("HTTP: http://", std::chrono::seconds(30))) return "";
  std::string out = host.Out();
  size_t at = out.find("HTTP: ") + 6;
  return out.substr(at, out.find(' ', at) - at);
}

/// The value of a station's sample in a metrics text, or -1 when it is missing.
inline double Sample(const std::string& text, const std::string& metric,
                     const std::string& station) {
  const std::string head = "\n" + metric + "{station=\"" + station + "\"} ";
  size_t at = text.find(head);
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + head.size());
}

}  // namespace vk::test
