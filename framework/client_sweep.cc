#include "framework/client_sweep.h"

namespace quobin {

void ClientSweep::Sweep() {
  nostr::MutexLock lock(mutex_);
  if (sweep_) sweep_();
}

void ClientSweep::Attach(std::function<void()> sweep) {
  nostr::MutexLock lock(mutex_);
  sweep_ = std::move(sweep);
}

void ClientSweep::Detach() { Attach(nullptr); }

}  // namespace quobin
