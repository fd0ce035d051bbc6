#include "platform/posix_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace vk {

bool WriteAll(int fd, std::string_view bytes, size_t* written) {
  size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return ok;
}

bool WriteNewFile(const std::string& path, std::string_view text, const std::string& what,
                  std::string& error) {
  if (path == "-") {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) == EOF) {
      error = "cannot write the " + what + " to standard output: " + std::strerror(errno);
      return false;
    }
    return true;
  }
  // O_EXCL: a file that is there already stays as it is.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno == EEXIST
                ? "the " + what + " '" + path + "' exists already; it is not overwritten"
                : "cannot write the " + what + " '" + path + "': " + std::strerror(errno);
    return false;
  }
  if (!WriteAll(fd, text)) {
    error = "cannot write the " + what + " '" + path + "': " + std::strerror(errno);
    ::close(fd);
    ::unlink(path.c_str());
    return false;
  }
  if (::close(fd) != 0) {
    error = "cannot write the " + what + " '" + path + "': " + std::strerror(errno);
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

namespace {

/// 0 when `fd` is what OpenRegularFile may hand out, else the errno of its refusal.
int Refusal(int fd, bool only_name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return ENXIO;
  if (only_name && st.st_nlink > 1) return EMLINK;
  return 0;
}

int Blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

}  // namespace

int OpenRegularFile(int dir_fd, const std::string& name, const FileOpening& how) {
  if (how.created != nullptr) *how.created = false;
  // O_NONBLOCK only for the open itself: a FIFO must not hold the caller until some
  // reader comes (and a FIFO without one fails the open with ENXIO at once).
  const int flags = how.access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // Another process may make or remove the file between the two opens; that is simply
  // tried again, a few rounds being enough for any honest race.
  for (int round = 0; round < 4; ++round) {
    bool made = false;
    int fd = ::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT && how.create) {
      // O_EXCL: never through a link or onto a file that came meanwhile.
      fd = ::openat(dir_fd, name.c_str(), flags | O_CREAT | O_EXCL, kCreatedFileMode);
      if (fd < 0 && errno == EEXIST) continue;
      made = fd >= 0;
    }
    if (fd < 0) return -1;
    int error = Refusal(fd, how.only_name);
    // Exactly these permissions, whatever the umask made of them.
    if (error == 0 && made && ::fchmod(fd, kCreatedFileMode) != 0) error = errno;
    if (error == 0) error = Blocking(fd);
    if (error != 0) {
      ::close(fd);
      errno = error;
      return -1;
    }
    if (how.created != nullptr) *how.created = made;
    return fd;
  }
  return -1;  // errno: EEXIST from the last round
}

int OpenRegularFile(const std::string& path, const FileOpening& how) {
  return OpenRegularFile(AT_FDCWD, path, how);
}

std::string FolderOf(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? "." : folder.string();
}

std::string NameIn(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

int OpenFolder(const std::string& folder) {
  return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

int MakeTemporaryFileAt(int dir_fd, const std::string& prefix, std::string& name) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6] = {};
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      if (errno == EINTR) continue;
      return -1;
    }
    name = prefix;
    for (unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    int fd =
        ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

std::string FileErrorText(int error) {
  switch (error) {
    case ELOOP:
      return "it is a symbolic link, which is not followed";
    case ENXIO:
      return "it is not a regular file";
    case EMLINK:
      return "it has other names (hard links), so it is not written in place";
    default:
      return std::strerror(error);
  }
}

bool IsTrustedLink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

int ReadAll(int fd, std::string& out) {
  out.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buffer, static_cast<size_t>(n));
  }
}

int ReadRegularFile(const std::string& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  int error = Refusal(fd, false);
  if (error == 0) error = Blocking(fd);
  if (error == 0) error = ReadAll(fd, out);
  ::close(fd);
  return error;
}

}  // namespace vk
