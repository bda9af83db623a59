#include "framework/event_queue.h"

namespace quobin {

bool EventQueue::Put(nostr::Event event) {
  nostr::MutexLock lock(mutex_);
  // One put at a time owns the slot; the others wait their turn.
  while (!closed_ && putting_) changed_.Wait();
  if (closed_) return false;
  putting_ = true;
  slot_ = std::move(event);
  taken_ = false;
  changed_.SignalAll();
  while (!closed_ && !taken_) changed_.Wait();
  bool delivered = taken_;
  slot_.reset();
  taken_ = false;
  putting_ = false;
  changed_.SignalAll();
  return delivered;
}

std::optional<nostr::Event> EventQueue::Take() {
  nostr::MutexLock lock(mutex_);
  while (!closed_ && !(slot_.has_value() && !taken_)) changed_.Wait();
  if (closed_ && !(slot_.has_value() && !taken_)) return std::nullopt;
  std::optional<nostr::Event> event = std::move(slot_);
  slot_.reset();
  taken_ = true;
  changed_.SignalAll();
  return event;
}

void EventQueue::Close() {
  nostr::MutexLock lock(mutex_);
  closed_ = true;
  changed_.SignalAll();
}

}  // namespace quobin
