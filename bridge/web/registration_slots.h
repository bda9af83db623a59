#pragma once
// The registrations of OPML imports running at once: at most `total` in all and at most
// `perAddress` for one client address, so that one address's imports of stalling feeds leave
// the others room. A freed slot goes to the waiting addresses in turn, not to whoever asked
// first, so a bystander waits behind one registration of each other address at most, never
// behind an import's hundreds. Safe from any thread; an import waits for its slots without a
// thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "nostr/thread_annotations.h"

namespace bridge {

class RegistrationSlots {
 public:
  RegistrationSlots(std::size_t total, std::size_t perAddress);

  using Granted = std::move_only_function<void()>;

  // Takes a slot of `address` for `granted`, which runs once it has the slot: at once on this
  // thread, or later on the thread of the Release that freed it (keep it short: hand the work
  // on). Give the slot back with Release.
  void Acquire(const std::string& address, Granted granted);
  // Waits on this thread for a slot of `address`.
  void Acquire(const std::string& address);
  void Release(const std::string& address);
  // Acquire calls waiting now.
  std::size_t Waiting();

 private:
  struct Address {
    std::size_t running = 0;
    std::deque<Granted> waiting;
  };
  // Hands free slots to the first waiter of each address in turn; returns the waiters to tell.
  std::vector<Granted> grantLocked() REQUIRES(mutex_);

  const std::size_t total_;
  const std::size_t perAddress_;
  nostr::Mutex mutex_;
  std::size_t running_ GUARDED_BY(mutex_) = 0;
  std::size_t waiting_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<std::string, Address> addresses_ GUARDED_BY(mutex_);  // running or waiting
  std::deque<std::string> turns_ GUARDED_BY(mutex_);                       // addresses waiting
};

}  // namespace bridge
