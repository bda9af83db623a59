#include "framework/parked_requests.h"

#include <algorithm>
#include <utility>

namespace quobin {

PreparingQuerier::Ready readyFor(const std::shared_ptr<ParkedRequest>& request) {
  return [weak = std::weak_ptr<ParkedRequest>(request)] {
    std::shared_ptr<ParkedRequest> parked = weak.lock();
    if (!parked) return;
    const bool second = parked->Arrive();
    parked->arrivals.notify_all();  // a task that could not park waits for it
    ParkedRequest& held = *parked;
    if (second && held.resume) held.resume(std::move(parked));
  };
}

bool ParkingBudget::TryTake(std::size_t weight) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (used + weight > limit_) return false;
  } while (!used_.compare_exchange_weak(used, used + weight, std::memory_order_relaxed));
  return true;
}

RequestParking::Parked ParkedRequests::Add(std::shared_ptr<ParkedRequest> request) {
  nostr::MutexLock lock(mutex_);
  if (closed_) return RequestParking::Parked::kClosed;
  if (!budget_.TryTake(request->weight)) return RequestParking::Parked::kNoRoom;
  parked_.push_back(std::move(request));
  return RequestParking::Parked::kYes;
}

bool ParkedRequests::Take(const ParkedRequest& request) {
  std::shared_ptr<ParkedRequest> taken;  // released after the lock
  nostr::MutexLock lock(mutex_);
  auto found = std::ranges::find_if(
      parked_, [&](const std::shared_ptr<ParkedRequest>& held) { return held.get() == &request; });
  if (found == parked_.end()) return false;
  taken = std::move(*found);
  parked_.erase(found);
  budget_.Give(taken->weight);
  return true;
}

void ParkedRequests::Close() {
  std::vector<std::shared_ptr<ParkedRequest>> dropped;
  {
    nostr::MutexLock lock(mutex_);
    closed_ = true;
    dropped.swap(parked_);
  }
  for (const auto& request : dropped) budget_.Give(request->weight);
  // Destroyed here, outside the lock: cancelling may run a storage's callbacks at once.
}

}  // namespace quobin
