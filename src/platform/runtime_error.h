#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vk {

// The numbers a reader of the original host's code expects. Backends choose their
// own numbers above 1000 and name themselves as the source.
namespace err {
inline constexpr int32_t kInvalidCall = 5;
inline constexpr int32_t kOverflow = 6;
inline constexpr int32_t kSubscript = 9;
inline constexpr int32_t kTypeMismatch = 13;
inline constexpr int32_t kInternal = 51;
inline constexpr int32_t kObjectNotSet = 91;
inline constexpr int32_t kCannotCreate = 429;
inline constexpr int32_t kNotSupported = 438;
}  // namespace err

/// The one run-time error of the system: number, description and source, as the
/// error report receives them. Every failing statement raises one of these.
class RuntimeError : public std::runtime_error {
 public:
  RuntimeError(int32_t number, std::string description, std::string source = "Varkelon")
      : std::runtime_error(description),
        number_(number),
        description_(std::move(description)),
        source_(std::move(source)) {}

  int32_t number() const { return number_; }
  const std::string& description() const { return description_; }
  const std::string& source() const { return source_; }

 private:
  int32_t number_;
  std::string description_;
  std::string source_;
};

/// Raises the run-time error with the host's usual description for `number`.
[[noreturn]] void Raise(int32_t number, const std::string& source = "Varkelon");

/// The host's usual description for the common error numbers ("Overflow", ...).
std::string StandardDescription(int32_t number);

/// Dereferences an object reference; an empty one raises error 91, as using an
/// object variable that is not set does.
template <class T>
T& Ref(T* p) {
  if (p == nullptr) Raise(err::kObjectNotSet);
  return *p;
}

}  // namespace vk
