#include "platform/plc/counted_arrays.h"

#include <utility>

namespace vk::plc {

namespace {

/// Reads of a counter and its array, at most, until the array carries the counter.
constexpr int kCountedAttempts = 3;

}  // namespace

bool Carries(const Value& array, const Value& counter) {
  if (!array.IsArray()) return false;
  if (counter.kind() == Value::Kind::Int16) {
    return array.Count() >= 1 && array.NumberAt(0) == counter.ToDouble();
  }
  return array.Count() >= 2 &&
         array.NumberAt(0) * 65536.0 + array.NumberAt(1) == counter.ToDouble();
}

bool CountedArrays::Pair(int counter, int array, Value zero) {
  const size_t c = static_cast<size_t>(counter), a = static_cast<size_t>(array);
  if (counter == array || counter < 0 || array < 0 || c >= counts_.size() || a >= counts_.size() ||
      counts_[c] >= 0 || announced_[c] >= 0 || counts_[a] >= 0 || announced_[a] >= 0) {
    return false;
  }
  const int index = static_cast<int>(pairs_.size());
  counts_[c] = index;
  announced_[a] = index;
  Pairing p;
  p.counter = counter;
  p.array = array;
  p.counter_value = std::move(zero);
  pairs_.push_back(std::move(p));
  return true;
}

Value CountedArrays::Read(int variable, VariableReads& reads) {
  const size_t v = static_cast<size_t>(variable);
  const int last = turn_.pair;
  turn_.pair = -1;
  if (counts_[v] >= 0) return ReadCounter(counts_[v], reads);
  if (announced_[v] >= 0 && announced_[v] == last) return ReadAnnounced(announced_[v], reads);
  return reads.ReadValue(variable, false, nullptr);
}

void CountedArrays::Writing(int variable) {
  const size_t v = static_cast<size_t>(variable);
  turn_.pair = -1;
  for (int k : {counts_[v], announced_[v]}) {
    if (k >= 0) pairs_[static_cast<size_t>(k)].array_value = Value();
  }
}

Value CountedArrays::ReadCounter(int pair, VariableReads& reads) {
  Pairing& k = pairs_[static_cast<size_t>(pair)];
  bool from_image = false;
  Value counter = reads.ReadValue(k.counter, false, &from_image);
  if (counter == k.counter_value) {
    turn_ = {pair, false};
    return counter;
  }
  // Errors go to the caller: without its array a new counter says nothing yet.
  Value array;
  bool carries = false;
  for (int attempt = 0; attempt < kCountedAttempts; ++attempt) {
    Value before_counter = counter, before_array = array;
    if (attempt > 0 || (!k.carries && from_image)) {
      if (attempt > 0) ++rereads_;
      counter = reads.ReadValue(k.counter, true, nullptr);
    }
    array = reads.ReadValue(k.array, true, nullptr);
    carries = Carries(array, counter);
    // An array that has not carried its counter before gets no second look; one that
    // does not carry it while neither moved since the last look carries none.
    if (carries || !k.carries ||
        (attempt > 0 && counter == before_counter && array == before_array)) {
      break;
    }
  }
  k.carries = carries;
  k.counter_value = counter;
  k.array_value = std::move(array);
  turn_ = {pair, true};
  return counter;
}

Value CountedArrays::ReadAnnounced(int pair, VariableReads& reads) {
  Pairing& k = pairs_[static_cast<size_t>(pair)];
  if (turn_.fresh) return k.array_value;
  Value array = reads.ReadValue(k.array, true, nullptr);
  // An unchanged counter: the array as it is now, unless the PLC has moved on to
  // another record since, which its counter announces on a later read.
  if (k.array_value.IsEmpty() || !k.carries || Carries(array, k.counter_value)) {
    k.array_value = array;
    return array;
  }
  return k.array_value;
}

}  // namespace vk::plc
