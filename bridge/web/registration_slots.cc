#include "bridge/web/registration_slots.h"

namespace bridge {

RegistrationSlots::RegistrationSlots(std::size_t total, std::size_t perAddress)
    : total_(total), perAddress_(perAddress) {}

void RegistrationSlots::Acquire(const std::string& address) {
  nostr::MutexLock lock(mutex_);
  Address& entry = addresses_[address];
  if (running_ < total_ && entry.running < perAddress_ && entry.waiting.empty() && turns_.empty()) {
    ++running_;
    ++entry.running;
    return;
  }
  Waiter waiter;
  if (entry.waiting.empty()) turns_.push_back(address);
  entry.waiting.push_back(&waiter);
  ++waiting_;
  grantLocked();
  granted_.wait(mutex_, [&waiter] { return waiter.granted; });
  --waiting_;
}

std::size_t RegistrationSlots::Waiting() {
  nostr::MutexLock lock(mutex_);
  return waiting_;
}

void RegistrationSlots::Release(const std::string& address) {
  nostr::MutexLock lock(mutex_);
  auto found = addresses_.find(address);
  if (found == addresses_.end() || found->second.running == 0) return;
  --running_;
  if (--found->second.running == 0 && found->second.waiting.empty()) addresses_.erase(found);
  grantLocked();
}

void RegistrationSlots::grantLocked() {
  bool any = false;
  // Passes over the waiting addresses, one slot each per pass; those left waiting keep their
  // turn.
  for (bool granted = true; granted && running_ < total_;) {
    granted = false;
    for (std::size_t left = turns_.size(); left > 0 && running_ < total_; --left) {
      std::string address = std::move(turns_.front());
      turns_.pop_front();
      Address& entry = addresses_[address];
      if (entry.running < perAddress_) {
        entry.waiting.front()->granted = true;
        entry.waiting.pop_front();
        ++entry.running;
        ++running_;
        granted = any = true;
      }
      if (!entry.waiting.empty()) turns_.push_back(std::move(address));
    }
  }
  if (any) granted_.notify_all();
}

}  // namespace bridge
