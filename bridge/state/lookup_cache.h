#pragma once
// An in-process cache of registry lookups by key, for a registry on another machine: a found
// record stays until it is invalidated (a registration anywhere announces its key), a key found
// to be absent stays for a short lifetime only, so a flood of unknown authors costs one query
// per key and lifetime, and a feed registered elsewhere is seen at the latest when that
// lifetime ends even if the announcement was lost.
//
// Safe from any thread. A lookup that raced an invalidation is not stored: the caller takes a
// Ticket before it queries and hands it to Store, which drops the answer if anything was
// invalidated in between.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "nostr/clock.h"
#include "nostr/thread_annotations.h"

namespace bridge {

class LookupCache {
 public:
  // `capacity`: entries kept at most (an arbitrary entry makes room for a new one).
  LookupCache(const nostr::Clock& clock, size_t capacity, std::chrono::milliseconds absentLifetime);

  struct Ticket {
    uint64_t generation;
  };
  // nullopt: not cached. Otherwise the cached answer: the value, or nullopt for "absent".
  std::optional<std::optional<std::string>> Find(std::string_view key) const;
  // Taken before the query whose answer goes to Store.
  Ticket Take() const { return Ticket{generation_.load(std::memory_order_acquire)}; }
  void Store(std::string_view key, std::optional<std::string> value, Ticket ticket);
  // Forgets `key`; answers stored later with an older ticket are dropped.
  void Invalidate(std::string_view key);
  // Forgets everything (after announcements may have been missed).
  void Clear();

 private:
  struct Entry {
    std::optional<std::string> value;
    std::chrono::steady_clock::time_point expires;  // for absent keys only
  };
  struct Shard {
    mutable nostr::Mutex mu;
    std::unordered_map<std::string, Entry> entries GUARDED_BY(mu);
  };
  static constexpr size_t kShards = 16;
  Shard& shardOf(std::string_view key) const;

  const nostr::Clock& clock_;
  const size_t shardCapacity_;
  const std::chrono::milliseconds absentLifetime_;
  std::atomic<uint64_t> generation_{0};
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace bridge
