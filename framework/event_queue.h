#pragma once
// An unbuffered queue of events between two threads (a rendezvous channel): Put returns only
// once a taker has taken the event. Safe for any number of putters and takers.

#include <condition_variable>
#include <mutex>
#include <optional>

#include "nostr/event.h"

namespace quobin {

class EventQueue {
 public:
  // Blocks until a taker takes `event`; false when the queue is or becomes closed first.
  bool Put(nostr::Event event);
  // Blocks until an event is put; nullopt once the queue is closed.
  std::optional<nostr::Event> Take();
  // Wakes every waiter; later puts fail and later takes return nullopt.
  void Close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<nostr::Event> slot_;  // GUARDED_BY(mutex_)
  bool taken_ = false;                // GUARDED_BY(mutex_)
  bool closed_ = false;               // GUARDED_BY(mutex_)
  bool putting_ = false;              // GUARDED_BY(mutex_): one put owns the slot at a time
};

}  // namespace quobin
