#pragma once

#include <cstddef>
#include <string_view>

namespace vk {

/// Writes every byte of `bytes` to `fd`, again after a signal cut a write short
/// (EINTR). False when a write fails, with errno set (EIO for a write that took no
/// byte); `written`, when given, then says how many bytes went in before.
bool WriteAll(int fd, std::string_view bytes, size_t* written = nullptr);

}  // namespace vk
