#pragma once

#include <string>

namespace vk {

/// A procedure's context string: the starting context (the control's ContextName, a
/// caller's string), then "." and each procedure's name on the way in. Kept as a chain
/// of the caller's context and the procedure's name, and written out only when a report
/// needs the text, so that a call costs no string.
///
/// A Context refers to what it is made of: the starting string, the procedures' names
/// (literals) and the caller's context must outlive it, as they do for a procedure's
/// own context made on entry from its caller's. A starting context is copied into the
/// contexts made from it, so it may be a temporary; a temporary string cannot start one.
class Context {
 public:
  Context(const std::string& start) : start_(&start) {}  // NOLINT: a string is a context
  Context(std::string&&) = delete;
  Context(const char* start) : start_literal_(start) {}  // NOLINT
  /// `caller`, "." and `procedure`.
  Context(const Context& caller, const char* procedure) : procedure_(procedure) {
    if (caller.procedure_ == nullptr) {
      start_ = caller.start_;
      start_literal_ = caller.start_literal_;
    } else {
      caller_ = &caller;
    }
  }

  /// The context string, as a report shows it ("Varkelon.Timer_Timer.DatenPLCtoOrvi").
  std::string Text() const;
  /// Text() appended to `out`.
  void AppendTo(std::string& out) const;

 private:
  const Context* caller_ = nullptr;  // the procedure's context this one continues
  const std::string* start_ = nullptr;
  const char* start_literal_ = nullptr;
  const char* procedure_ = nullptr;  // null for a starting context
};

}  // namespace vk
