/*
 * Spells out a context chain by recursing to the outermost link first, so names append in call
 * order.
 */
#include "support/context.h"

namespace vk {

void Context::AppendTo(std::string& out) const {
  if (caller_ != nullptr) {
    caller_->AppendTo(out);
  } else if (start_ != nullptr) {
    out += *start_;
  } else if (start_literal_ != nullptr) {
    out += start_literal_;
  }
  // A starting context adds no dot; "A" continued by "B" gives "A.B".
  if (procedure_ != nullptr) {
    out += '.';
    out += procedure_;
  }
}

std::string Context::Text() const {
  std::string text;
  AppendTo(text);
  return text;
}

}  // namespace vk
