#include "bridge/web/used_authorisations.h"

namespace bridge {

UsedAuthorisations::Use UsedAuthorisations::Take(std::string_view id, int64_t expires,
                                                 int64_t now) {
  nostr::MutexLock lock(mutex_);
  forgetExpiredLocked(now);
  std::string key(id);
  if (ids_.contains(key)) return Use::kReplay;
  if (ids_.size() >= kMaxUsedAuthorisations) return Use::kFull;
  byExpiry_.emplace(expires, key);
  ids_.insert(std::move(key));
  return Use::kFirst;
}

void UsedAuthorisations::forgetExpiredLocked(int64_t now) {
  while (!byExpiry_.empty() && byExpiry_.begin()->first < now) {
    ids_.erase(byExpiry_.begin()->second);
    byExpiry_.erase(byExpiry_.begin());
  }
}

}  // namespace bridge
