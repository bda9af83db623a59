#include "framework/address_bounds.h"

#include <utility>

namespace quobin {

bool AddressBound::Take(const std::string& address) {
  if (perAddress_ == 0) return true;
  nostr::MutexLock lock(mutex_);
  std::size_t& held = held_[address];
  if (held >= perAddress_) return false;
  ++held;
  return true;
}

void AddressBound::Release(const std::string& address) {
  if (perAddress_ == 0) return;
  nostr::MutexLock lock(mutex_);
  auto found = held_.find(address);
  if (found == held_.end()) return;
  if (--found->second == 0) held_.erase(found);
}

void AddressGate::Enter(const std::string& key, std::size_t bound, Resume resume) {
  {
    nostr::MutexLock lock(mutex_);
    Turns& turns = keys_[key];
    if (turns.running >= bound) {
      turns.waiting.push_back(std::move(resume));
      return;
    }
    ++turns.running;
  }
  resume();
}

void AddressGate::Leave(const std::string& key) {
  Resume next;
  {
    nostr::MutexLock lock(mutex_);
    auto found = keys_.find(key);
    if (found == keys_.end()) return;
    Turns& turns = found->second;
    if (turns.waiting.empty()) {
      if (--turns.running == 0) keys_.erase(found);
      return;
    }
    next = std::move(turns.waiting.front());
    turns.waiting.pop_front();
  }
  next();
}

}  // namespace quobin
