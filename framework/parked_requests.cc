#include "framework/parked_requests.h"

#include <algorithm>
#include <utility>

namespace quobin {

PreparingQuerier::Ready readyFor(const std::shared_ptr<ParkedRequest>& request) {
  return [weak = std::weak_ptr<ParkedRequest>(request)] {
    std::shared_ptr<ParkedRequest> parked = weak.lock();
    if (!parked || !parked->Arrive()) return;
    ParkedRequest& held = *parked;
    if (held.resume) held.resume(std::move(parked));
  };
}

bool ParkedRequests::Add(std::shared_ptr<ParkedRequest> request) {
  nostr::MutexLock lock(mutex_);
  if (closed_) return false;
  parked_.push_back(std::move(request));
  return true;
}

bool ParkedRequests::Take(const ParkedRequest& request) {
  std::shared_ptr<ParkedRequest> taken;  // released after the lock
  nostr::MutexLock lock(mutex_);
  auto found = std::ranges::find_if(
      parked_, [&](const std::shared_ptr<ParkedRequest>& held) { return held.get() == &request; });
  if (found == parked_.end()) return false;
  taken = std::move(*found);
  parked_.erase(found);
  return true;
}

void ParkedRequests::Close() {
  std::vector<std::shared_ptr<ParkedRequest>> dropped;
  {
    nostr::MutexLock lock(mutex_);
    closed_ = true;
    dropped.swap(parked_);
  }
  // Destroyed here, outside the lock: cancelling may run a storage's callbacks at once.
}

}  // namespace quobin
