#pragma once

// What the fuzz targets share: a scratch folder of their own, and a check that stops the
// run the way a sanitizer finding does, so a broken property becomes a crash input.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vk::fuzz {

/// A folder for this process's files, made on first use and removed at its end; in
/// memory (/dev/shm) where there is one, since every input is written and read there.
inline const std::string& Scratch() {
  static const std::string folder = [] {
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
            ? std::filesystem::path("/dev/shm")
            : std::filesystem::temp_directory_path();
    auto path = base / ("varkelon-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    static struct Remover {
      std::filesystem::path p;
      ~Remover() {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    } remover{path};
    return path.string();
  }();
  return folder;
}

inline std::string ScratchFile(const std::string& name) { return Scratch() + "/" + name; }

inline void Write(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Stops the run with `what` when `ok` is false.
inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace vk::fuzz
