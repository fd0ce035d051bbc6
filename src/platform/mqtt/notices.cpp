#include "platform/mqtt/notices.h"

namespace vk::mqtt {

namespace {

struct Registration {
  std::weak_ptr<Listener> listener;
  std::string name;
  bool pending = false;  // a notification is posted and has not run yet
};

struct Entry {
  uint32_t generation = 1;
  std::shared_ptr<Registration> registration;  // none while the slot is free
};

/// The board of the loop's thread. It outlives every link and every task of its thread.
struct Board {
  std::vector<Entry> entries;
  std::vector<uint32_t> free;

  Registration* Find(Notices::Slot slot) {
    if (slot.index >= entries.size()) return nullptr;
    Entry& e = entries[slot.index];
    return e.generation == slot.generation ? e.registration.get() : nullptr;
  }
};

Board& TheBoard() {
  thread_local Board board;
  return board;
}

void Deliver(Notices::Slot slot) {
  Board& board = TheBoard();
  if (slot.index >= board.entries.size()) return;
  Entry& e = board.entries[slot.index];
  if (e.generation != slot.generation || !e.registration) return;  // unregistered meanwhile
  // Held through the call: the handler may unregister it, and register others.
  std::shared_ptr<Registration> r = e.registration;
  r->pending = false;
  std::shared_ptr<Listener> listener = r->listener.lock();
  if (!listener || !listener->handler) return;
  auto handler = listener->handler;  // the handler may replace itself
  handler(r->name);
}

}  // namespace

Notices::Slot Notices::Take(const std::shared_ptr<Listener>& listener, const std::string& name) {
  Board& board = TheBoard();
  auto r = std::make_shared<Registration>();
  r->listener = listener;
  r->name = name;
  uint32_t index = 0;
  if (!board.free.empty()) {
    index = board.free.back();
    board.free.pop_back();
  } else {
    index = static_cast<uint32_t>(board.entries.size());
    board.entries.emplace_back();
  }
  Entry& e = board.entries[index];
  e.registration = std::move(r);
  return {index, e.generation};
}

void Notices::Release(Slot slot) {
  Board& board = TheBoard();
  if (board.Find(slot) == nullptr) return;
  Entry& e = board.entries[slot.index];
  e.registration.reset();
  ++e.generation;
  board.free.push_back(slot.index);
}

void Notices::Post(Slot slot, TaskQueue& queue) {
  Registration* r = TheBoard().Find(slot);
  if (r == nullptr || r->pending) return;
  r->pending = true;
  // Two numbers: the task fits in the function object itself.
  queue.Post([slot] { Deliver(slot); });
}

void Notices::Forget(Slot slot) {
  if (Registration* r = TheBoard().Find(slot)) r->pending = false;
}

}  // namespace vk::mqtt
