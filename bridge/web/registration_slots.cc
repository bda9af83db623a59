#include "bridge/web/registration_slots.h"

#include <future>

namespace bridge {

RegistrationSlots::RegistrationSlots(std::size_t total, std::size_t perAddress)
    : total_(total), perAddress_(perAddress) {}

void RegistrationSlots::Acquire(const std::string& address, Granted granted) {
  nostr::MutexLock lock(mutex_);
  Address& entry = addresses_[address];
  if (running_ < total_ && entry.running < perAddress_ && entry.waiting.empty() && turns_.empty()) {
    ++running_;
    ++entry.running;
    lock.Unlock();
    granted();
    return;
  }
  if (entry.waiting.empty()) turns_.push_back(address);
  entry.waiting.push_back(std::move(granted));
  ++waiting_;
  std::vector<Granted> told = grantLocked();
  lock.Unlock();
  for (Granted& waiter : told) waiter();
}

void RegistrationSlots::Acquire(const std::string& address) {
  std::promise<void> taken;
  std::future<void> slot = taken.get_future();
  Acquire(address, [&taken] { taken.set_value(); });
  slot.wait();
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
  std::vector<Granted> told = grantLocked();
  lock.Unlock();
  for (Granted& waiter : told) waiter();
}

std::vector<RegistrationSlots::Granted> RegistrationSlots::grantLocked() {
  std::vector<Granted> told;
  // Passes over the waiting addresses, one slot each per pass; those left waiting keep their
  // turn.
  for (bool granted = true; granted && running_ < total_;) {
    granted = false;
    for (std::size_t left = turns_.size(); left > 0 && running_ < total_; --left) {
      std::string address = std::move(turns_.front());
      turns_.pop_front();
      Address& entry = addresses_[address];
      if (entry.running < perAddress_) {
        told.push_back(std::move(entry.waiting.front()));
        entry.waiting.pop_front();
        --waiting_;
        ++entry.running;
        ++running_;
        granted = true;
      }
      if (!entry.waiting.empty()) turns_.push_back(std::move(address));
    }
  }
  return told;
}

}  // namespace bridge
