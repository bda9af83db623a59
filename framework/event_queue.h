#pragma once
// An unbuffered queue of events between two threads (a rendezvous channel): Put returns only
// once a taker has taken the event. Safe for any number of putters and takers.

#include <optional>

#include "nostr/event.h"
#include "nostr/thread_annotations.h"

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
  nostr::Mutex mutex_;
  nostr::CondVar changed_{mutex_};
  std::optional<nostr::Event> slot_ GUARDED_BY(mutex_);
  bool taken_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
  bool putting_ GUARDED_BY(mutex_) = false;  // one put owns the slot at a time
};

}  // namespace quobin
