#pragma once
// The registrations of OPML imports running at once: at most `total` in all and at most
// `perAddress` for one client address, so that one address's imports of stalling feeds leave
// the others room. A freed slot goes to the waiting addresses in turn, not to whoever asked
// first, so a bystander waits behind one registration of each other address at most, never
// behind an import's hundreds. Safe from any thread; Acquire blocks the import's own thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

#include "nostr/thread_annotations.h"

namespace bridge {

class RegistrationSlots {
 public:
  RegistrationSlots(std::size_t total, std::size_t perAddress);

  // Waits for a slot of `address`; give it back with Release.
  void Acquire(const std::string& address);
  void Release(const std::string& address);
  // Acquire calls waiting now.
  std::size_t Waiting();

 private:
  struct Waiter {
    bool granted = false;
  };
  struct Address {
    std::size_t running = 0;
    std::deque<Waiter*> waiting;
  };
  // Hands free slots to the first waiter of each address in turn.
  void grantLocked() REQUIRES(mutex_);

  const std::size_t total_;
  const std::size_t perAddress_;
  nostr::Mutex mutex_;
  std::condition_variable_any granted_;  // over mutex_
  std::size_t running_ GUARDED_BY(mutex_) = 0;
  std::size_t waiting_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<std::string, Address> addresses_ GUARDED_BY(mutex_);  // running or waiting
  std::deque<std::string> turns_ GUARDED_BY(mutex_);                       // addresses waiting
};

}  // namespace bridge
