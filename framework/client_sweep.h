#pragma once
// Closes the open WebSockets whose client address the relay's ConnectionGate refuses now: a
// block made after they connected takes effect on them too. The relay keeps this handle
// (Server::Sweeper) on threads that may outlive the server; once the server is gone,
// Sweep does nothing. Safe from any thread.

#include <functional>

#include "nostr/thread_annotations.h"

namespace quobin {

class ClientSweep {
 public:
  // Asks the gate about every open WebSocket and closes each it refuses, with a close frame of
  // 1008 (policy violation). Returns once the closes are under way.
  void Sweep();

  // The server's side: what Sweep runs while it lives, and its end (waits for a running Sweep).
  void Attach(std::function<void()> sweep);
  void Detach();

 private:
  nostr::Mutex mutex_;
  std::function<void()> sweep_ GUARDED_BY(mutex_);
};

}  // namespace quobin
