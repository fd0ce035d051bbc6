/*
 * Tracks which blocks of cached scalars are still young enough to use: Due picks the blocks to
 * request, Filled restarts a block's age, and Answers compares that age with the limit.
 */
#include "platform/plc/process_image.h"

namespace vk::plc {

int ProcessImage::AddBlock(int group, int scalars) {
  Block b;
  b.group = group;
  // Taken before values_ grows: after a first block of 3 scalars, a block of 2 gets first = 3.
  b.first = static_cast<int>(values_.size());
  b.count = scalars;
  const int number = static_cast<int>(blocks_.size());
  blocks_.push_back(b);
  values_.resize(values_.size() + static_cast<size_t>(scalars));
  block_of_.resize(block_of_.size() + static_cast<size_t>(scalars), number);
  return number;
}

bool ProcessImage::Answers(int block, Clock::time_point now) const {
  const Block& b = blocks_[Index(block)];
  // Strictly less, so with a maximum age of 0 even a block read at `now` is not answered.
  return b.valid && !b.alone && now - b.read_at < max_age_;
}

void ProcessImage::Filled(int block, Clock::time_point sent_at) {
  Block& b = blocks_[Index(block)];
  b.valid = true;
  b.read_at = sent_at;
}

void ProcessImage::ReadAlone(int block) {
  Block& b = blocks_[Index(block)];
  b.valid = false;
  b.alone = true;
}

void ProcessImage::Forget(int group) {
  for (Block& b : blocks_) {
    if (b.group == group) b.valid = b.alone = false;
  }
}

void ProcessImage::Due(int block, Clock::time_point now, int most, std::vector<int>& out) const {
  out.clear();
  if (most < 1) return;
  out.push_back(block);
  const int n = blocks();
  const int group = blocks_[Index(block)].group;
  for (int step = 1; step < n && static_cast<int>(out.size()) < most; ++step) {
    // With 4 blocks and `block` 2 this visits 3, 0, 1, so `block` is not listed twice.
    const int other = (block + step) % n;
    const Block& b = blocks_[Index(other)];
    if (b.group == group && !b.alone && !Answers(other, now)) out.push_back(other);
  }
}

}  // namespace vk::plc
