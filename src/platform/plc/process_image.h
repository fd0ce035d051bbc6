#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/value.h"

namespace vk::plc {

// The PLC side's process image, the same for every PLC protocol: the PLC's scalars (a
// station's status and order counters), so that a tick's reads need no request each.
// Everything on the UI thread; the caller passes the time, so a test can fix it.

using Clock = std::chrono::steady_clock;

/// The scalars, numbered from 0, in blocks that a protocol reads in one request each
/// (Modbus: registers in a row; OPC UA: the nodes of one Read), each block in a group
/// (the blocks one connection reads). A block answers its scalars from its last read
/// while that read is younger than the age, timed from when its request was sent, so an
/// answer from the image is never older than that.
///
/// The protocol fills it: it reads the blocks that Due names (together, where the PLC
/// allows it), sets each scalar's value (Set) and marks the block read (Filled); a write
/// it made sets the scalar to what the PLC now holds, a write that failed drops the
/// block (the PLC may or may not hold the value).
class ProcessImage {
 public:
  /// How old an answer from the image may be; 0 answers nothing from it.
  explicit ProcessImage(int max_age_ms = 200) : max_age_(std::chrono::milliseconds(max_age_ms)) {}

  bool enabled() const { return max_age_.count() > 0; }
  int max_age_ms() const { return static_cast<int>(max_age_.count()); }

  /// Adds a block of `scalars` scalars in `group`; they take the next numbers, in order.
  /// Returns the block's number (from 0).
  int AddBlock(int group, int scalars);
  int blocks() const { return static_cast<int>(blocks_.size()); }
  int scalars() const { return static_cast<int>(values_.size()); }
  int group(int block) const { return blocks_[Index(block)].group; }
  /// The block's first scalar and how many it holds.
  int first(int block) const { return blocks_[Index(block)].first; }
  int count(int block) const { return blocks_[Index(block)].count; }
  int block_of(int scalar) const { return block_of_[Index(scalar)]; }

  /// Whether the image answers the block's scalars at `now`: it was read, its read is
  /// younger than the age, and the PLC has not refused it.
  bool Answers(int block, Clock::time_point now) const;
  /// The scalar's value as last read or written (empty before).
  const Value& value(int scalar) const { return values_[Index(scalar)]; }

  /// The scalar's value from a block read, or after a write the PLC confirmed.
  void Set(int scalar, Value value) { values_[Index(scalar)] = std::move(value); }
  /// The block's values are set from a read whose request was sent at `sent_at`.
  void Filled(int block, Clock::time_point sent_at);
  /// The image of the block is gone (a write to it failed, its read failed).
  void Drop(int block) { blocks_[Index(block)].valid = false; }
  /// The PLC refused the block as a whole (it does not serve some address in it): its
  /// scalars are read one by one until the group is forgotten.
  void ReadAlone(int block);
  bool alone(int block) const { return blocks_[Index(block)].alone; }
  /// A new connection of `group`: the PLC may have restarted with other values, or
  /// another program; its blocks answer nothing until read again.
  void Forget(int group);

  /// The blocks to read together with `block`: `block` first, then the other blocks of
  /// its group that the image does not answer at `now` either (never one read alone), in
  /// their order from the one after `block` round the group, at most `most` in all. Into
  /// `out` (cleared first), so that a caller that keeps it allocates nothing.
  void Due(int block, Clock::time_point now, int most, std::vector<int>& out) const;

 private:
  struct Block {
    int group = 0;
    int first = 0;
    int count = 0;
    Clock::time_point read_at{};
    bool valid = false;
    bool alone = false;
  };

  static size_t Index(int i) { return static_cast<size_t>(i); }

  Clock::duration max_age_;
  std::vector<Block> blocks_;
  std::vector<Value> values_;  // by scalar
  std::vector<int> block_of_;  // by scalar
};

}  // namespace vk::plc
