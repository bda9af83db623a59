#pragma once
// The last-emitted map: feed URL to the time (whole seconds since the Unix epoch) of the newest
// note handed out for that feed. Memory only, empty at start.
//
// Safe from any thread. Each single Get or Set is atomic; a Get followed by a Set is not, and
// the last writer wins. Sharded so that concurrent queries for different feeds rarely meet.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "nostr/thread_annotations.h"

namespace bridge {

class LastEmittedMap {
 public:
  std::optional<int64_t> Get(std::string_view url) const;
  void Set(std::string_view url, int64_t seconds);

 private:
  struct Shard {
    mutable nostr::Mutex mu;
    std::unordered_map<std::string, int64_t> times GUARDED_BY(mu);
  };
  const Shard& shardFor(std::string_view url) const;
  static constexpr size_t kShards = 16;
  std::array<Shard, kShards> shards_;
};

}  // namespace bridge
