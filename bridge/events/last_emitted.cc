#include "bridge/events/last_emitted.h"

#include <functional>

namespace bridge {

const LastEmittedMap::Shard& LastEmittedMap::shardFor(std::string_view url) const {
  return shards_[std::hash<std::string_view>{}(url) % kShards];
}

std::optional<int64_t> LastEmittedMap::Get(std::string_view url) const {
  const Shard& shard = shardFor(url);
  nostr::MutexLock lock(shard.mu);
  auto it = shard.times.find(std::string(url));
  if (it == shard.times.end()) return std::nullopt;
  return it->second;
}

void LastEmittedMap::Set(std::string_view url, int64_t seconds) {
  Shard& shard = const_cast<Shard&>(shardFor(url));
  nostr::MutexLock lock(shard.mu);
  shard.times.insert_or_assign(std::string(url), seconds);
}

}  // namespace bridge
