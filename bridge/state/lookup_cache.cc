#include "bridge/state/lookup_cache.h"

#include <algorithm>
#include <functional>

namespace bridge {

LookupCache::LookupCache(const nostr::Clock& clock, size_t capacity,
                         std::chrono::milliseconds absentLifetime)
    : clock_(clock),
      shardCapacity_(std::max<size_t>(1, capacity / kShards)),
      absentLifetime_(absentLifetime) {}

LookupCache::Shard& LookupCache::shardOf(std::string_view key) const {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

std::optional<std::optional<std::string>> LookupCache::Find(std::string_view key) const {
  Shard& shard = shardOf(key);
  nostr::MutexLock lock(shard.mu);
  auto it = shard.entries.find(std::string(key));
  if (it == shard.entries.end()) return std::nullopt;
  if (!it->second.value && clock_.Now() >= it->second.expires) {
    shard.entries.erase(it);
    return std::nullopt;
  }
  return it->second.value;
}

void LookupCache::Store(std::string_view key, std::optional<std::string> value, Ticket ticket) {
  Shard& shard = shardOf(key);
  nostr::MutexLock lock(shard.mu);
  // Checked under the shard lock, which Invalidate takes after moving the generation: an
  // invalidation either comes first and is seen here, or comes after and erases this entry.
  if (generation_.load(std::memory_order_acquire) != ticket.generation) return;
  if (shard.entries.size() >= shardCapacity_ && !shard.entries.contains(std::string(key))) {
    shard.entries.erase(shard.entries.begin());
  }
  shard.entries.insert_or_assign(std::string(key),
                                 Entry{std::move(value), clock_.Now() + absentLifetime_});
}

void LookupCache::Invalidate(std::string_view key) {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  Shard& shard = shardOf(key);
  nostr::MutexLock lock(shard.mu);
  shard.entries.erase(std::string(key));
}

void LookupCache::Clear() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  for (Shard& shard : shards_) {
    nostr::MutexLock lock(shard.mu);
    shard.entries.clear();
  }
}

}  // namespace bridge
