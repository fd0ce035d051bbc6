#include "test.h"

#include <fstream>
#include <random>
#include <sstream>

#include <unistd.h>

namespace vk::test {

TempDir::TempDir() {
  std::random_device rd;
  path = std::filesystem::temp_directory_path() /
         ("varkelon-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(path);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::string all = ReadFile(path);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(all.substr(pos));
      break;
    }
    lines.push_back(all.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

void CoreTest::SetUp() {
  vk::Report() = ReportState{};
  ReleasePlcForThisThread();
  module.folder = dir.path.string();
  Environment& env = Env();
  env.clock = &clock;
  env.message_box = &message_box;
  env.processes = &processes;
  env.module = &module;
  env.server = &server;
  env.error_sink_factory = [this]() -> std::unique_ptr<ErrorSink> {
    if (sink_fails_to_create) throw FakeFailure("no sink");
    return std::make_unique<FakeSink>(&reports);
  };
  env.plc_factory = [this]() -> std::unique_ptr<PlcVariables> {
    auto p = std::make_unique<FakePlc>();
    plc = p.get();
    return p;
  };
}

void CoreTest::TearDown() {
  ReleasePlcForThisThread();
  plc = nullptr;
  vk::Report() = ReportState{};
  Environment& env = Env();
  env.server = nullptr;
  env.error_sink_factory = [] { return MakeStderrErrorSink(); };
  env.plc_factory = nullptr;
}

FakePlc& CoreTest::Plc() {
  vk::Plc();
  return *plc;
}

}  // namespace vk::test
