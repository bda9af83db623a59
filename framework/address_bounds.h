#pragma once
// Bounds kept per client address (client_address.h says which address a request counts by), so
// that one address cannot take what every other client needs. Both are safe from any thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "nostr/thread_annotations.h"

namespace quobin {

// At most `perAddress` places held at once by one address; 0: no bound. The WebSockets open
// per address are counted here.
class AddressBound {
 public:
  explicit AddressBound(std::size_t perAddress) : perAddress_(perAddress) {}

  // False when `address` already holds perAddress places. A taken place is given back by Release.
  bool Take(const std::string& address);
  void Release(const std::string& address);

 private:
  const std::size_t perAddress_;
  nostr::Mutex mutex_;
  std::unordered_map<std::string, std::size_t> held_ GUARDED_BY(mutex_);  // never 0
};

// Turns taken in order per key: at most `bound` holders of a key at once, the others wait in
// arrival order without a thread, and each Leave hands the turn to the next waiter of that key.
// The server keys it by route and client address, so one address's requests wait behind each
// other and never in front of another address's.
class AddressGate {
 public:
  using Resume = std::move_only_function<void()>;

  // Calls `resume` (here, or later from the Leave that frees a turn) once the key has a turn.
  void Enter(const std::string& key, std::size_t bound, Resume resume);
  // Ends a turn taken through Enter.
  void Leave(const std::string& key);

 private:
  struct Turns {
    std::size_t running = 0;
    std::deque<Resume> waiting;
  };
  nostr::Mutex mutex_;
  std::unordered_map<std::string, Turns> keys_ GUARDED_BY(mutex_);
};

}  // namespace quobin
