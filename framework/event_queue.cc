/*
 * Passes events between threads through one slot guarded by one mutex. putting_ admits a single
 * Put, Take empties the slot and sets taken_, and that Put then resets the state for the next.
 * Putters and takers share one condition variable, hence notify_all.
 */
#include "framework/event_queue.h"

namespace quobin {

bool EventQueue::Put(nostr::Event event) {
  std::unique_lock lock(mutex_);
  // One put at a time owns the slot; the others wait their turn.
  changed_.wait(lock, [&] { return closed_ || !putting_; });
  if (closed_) return false;
  putting_ = true;
  slot_ = std::move(event);
  taken_ = false;
  changed_.notify_all();
  changed_.wait(lock, [&] { return closed_ || taken_; });
  bool delivered = taken_;
  slot_.reset();
  taken_ = false;
  putting_ = false;
  changed_.notify_all();
  return delivered;
}

std::optional<nostr::Event> EventQueue::Take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return closed_ || (slot_.has_value() && !taken_); });
  // After Close, an event still in the slot goes to a taker that arrives before its Put withdraws
  // it.
  if (closed_ && !(slot_.has_value() && !taken_)) return std::nullopt;
  std::optional<nostr::Event> event = std::move(slot_);
  slot_.reset();
  taken_ = true;
  changed_.notify_all();
  return event;
}

void EventQueue::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace quobin
