#pragma once
// The messages of one connection that must take effect in the order sent: a REQ or CLOSE sent
// while a REQ of its subscription id is parked waits behind it, and those waiting run one at a
// time, in order. Everything else (other ids, EVENTs, a REQ or CLOSE while the REQ of its id
// still runs) runs side by side as it always has.

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "nostr/thread_annotations.h"

namespace quobin {

// The subscription id of a REQ or CLOSE, read from the message's first two elements only (the
// I/O thread calls it; the rest is parsed by the message task); nullopt for any other message,
// or one whose start is not a JSON array of two strings.
std::optional<std::string> orderedIdOf(std::string_view message);

// Which ids are held (by a parked REQ, or by a message let through from behind one), and the
// messages waiting behind each. Any thread.
class MessageOrder {
 public:
  // Whether any id is held now; while none is, no message needs its id read.
  bool AnyHeld() const { return holders_.load() != 0; }
  // True when `id` is not held: the caller runs `message` now. Otherwise `message` is moved in
  // to wait and false is returned.
  bool Enter(const std::string& id, std::string& message);
  // A REQ of `id` parks: `id` is held until its Done.
  void Hold(const std::string& id);
  // A holder of `id` is over. The next message waiting for it, which now holds `id`; nullopt
  // when none waits (`id` is free unless another holder remains).
  std::optional<std::string> Done(const std::string& id);
  // Drops every waiting message (the connection closed).
  void Clear();

 private:
  nostr::Mutex mutex_;
  struct Held {
    int holders = 0;
    std::deque<std::string> waiting;
  };
  std::unordered_map<std::string, Held> held_ GUARDED_BY(mutex_);
  // The holders of all ids, changed under the lock: while none, Enter takes no lock.
  std::atomic<std::size_t> holders_{0};
};

}  // namespace quobin
