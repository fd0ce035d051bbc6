#pragma once

#include <cstdint>
#include <vector>

#include "platform/value.h"

namespace vk::plc {

// The pairing of an order counter with the array it announces (a station's
// `_bsi_datavsauf` and `_bsi_datavs`), the same for every PLC protocol: so that the
// counter the control stores with an array is the one that array carries, whatever the
// PLC writes between the two reads and however old the process image is.

/// Whether `array` carries `counter` as the control compares them: a 16-bit counter in
/// element 0, any other as element 0 times 65536 plus element 1.
bool Carries(const Value& array, const Value& counter);

/// How the pairing reads the PLC, as the protocol does it: a variable's value, from the
/// process image unless `fresh` (then from the PLC at once); `from_image` (when given)
/// tells which. Failures are the protocol's RuntimeErrors.
struct VariableReads {
  virtual ~VariableReads() = default;
  virtual Value ReadValue(int variable, bool fresh, bool* from_image) = 0;
};

/// The counted arrays of a PLC's variables (numbered from 0 by the protocol), and what
/// was last read of each: the counter, the array read with it (the one that belongs to
/// it), and whether its arrays have carried their counter so far.
///
/// A counter that differs from the one last answered is answered only together with its
/// array, read until the array carries the counter (at most three times: counter from
/// the image first, then afresh), and the read of that array right after the counter gets
/// it. With an unchanged counter that read gets the array as it is now, unless it no
/// longer carries the counter (the PLC moved on: a later counter read tells), when it gets
/// the array read with the counter. An array that never carried its counter is read once
/// with a fresh counter, as read. A counter whose array cannot be read raises that read's
/// error, and nothing is stored.
class CountedArrays {
 public:
  explicit CountedArrays(int variables)
      : counts_(static_cast<size_t>(variables), -1),
        announced_(static_cast<size_t>(variables), -1) {}

  /// Pairs `counter` with `array`; `zero` is the counter's value before the PLC wrote
  /// any (its type's 0, as a PLC starts). False, and nothing paired, when either is in a
  /// pair already or they are the same variable.
  bool Pair(int counter, int array, Value zero);
  int pairs() const { return static_cast<int>(pairs_.size()); }

  /// A read of `variable` through `reads`: a counter with its array, an array right
  /// after its counter the array that belongs to that counter, any other variable as
  /// `reads` gives it (from the image where it answers). Every read but the one right
  /// after a counter ends the counter's turn.
  Value Read(int variable, VariableReads& reads);
  /// Ends the counter's turn (a write is to follow, or any other call).
  void EndTurn() { turn_.pair = -1; }
  /// Before a write of `variable` is sent: the turn ends, and what the PLC holds after
  /// it is not what was read with its counter.
  void Writing(int variable);

  /// Whose turn it is: the pair whose counter the last read was, and whether that read
  /// took its array too. Kept across a call that is none of the pairs' business (the
  /// heartbeat, from the host's loop between a counter's read and its array's).
  struct Turn {
    int pair = -1;
    bool fresh = false;
  };
  Turn turn() const { return turn_; }
  void Resume(Turn turn) { turn_ = turn; }

  /// Counters read again since their array did not carry them.
  int64_t rereads() const { return rereads_; }

 private:
  struct Pairing {
    int counter = -1;
    int array = -1;
    Value counter_value;  // at first the counter's 0
    Value array_value;    // empty until an array was read with its counter
    bool carries = true;
  };

  Value ReadCounter(int pair, VariableReads& reads);
  Value ReadAnnounced(int pair, VariableReads& reads);

  std::vector<int> counts_;     // by variable: the pair whose counter it is, or -1
  std::vector<int> announced_;  // by variable: the pair whose array it is, or -1
  std::vector<Pairing> pairs_;
  Turn turn_;
  int64_t rereads_ = 0;
};

}  // namespace vk::plc
