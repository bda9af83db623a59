#pragma once
// The NIP-98 authorisation events already accepted, so that one signed event authorises one
// call: a copy sent again within its window (a replay) is refused. Each event (named by its id
// and signature, Nip98Grant::identity) is kept until its
// event's window has passed, and at most kMaxUsedAuthorisations at once: beyond that new
// authorisations are refused until older ones expire, so memory stays bounded under any
// flood. Kept in this process's memory; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

#include "nostr/thread_annotations.h"

namespace bridge {

inline constexpr std::size_t kMaxUsedAuthorisations = 4096;

class UsedAuthorisations {
 public:
  enum class Use { kFirst, kReplay, kFull };
  // Takes the event named `id`, usable until `expires` (Unix seconds), at `now`: kFirst the first
  // time, kReplay when it was taken before and has not expired, kFull when too many are kept.
  Use Take(std::string_view id, int64_t expires, int64_t now);

 private:
  void forgetExpiredLocked(int64_t now) REQUIRES(mutex_);

  nostr::Mutex mutex_;
  std::unordered_set<std::string> ids_ GUARDED_BY(mutex_);
  std::multimap<int64_t, std::string> byExpiry_ GUARDED_BY(mutex_);
};

}  // namespace bridge
