#include "platform/posix_file.h"

#include <unistd.h>

#include <cerrno>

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

}  // namespace vk
