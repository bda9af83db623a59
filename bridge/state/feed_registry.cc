#include "bridge/state/feed_registry.h"

#include <limits>

#include "bridge/state/lmdb_store.h"

namespace bridge {

nostr::Result<std::unique_ptr<FeedRegistry>> FeedRegistry::Open(const std::string& directory) {
  auto store = openLmdbStore(directory);
  if (!store) return std::unexpected(store.error());
  return Over(std::move(*store));
}

nostr::Result<std::unique_ptr<FeedRegistry>> FeedRegistry::Over(
    std::unique_ptr<KeyValueStore> store) {
  auto records = store->Space("");
  if (!records) return std::unexpected(records.error());
  return std::unique_ptr<FeedRegistry>(new FeedRegistry(std::move(store), **records));
}

std::optional<std::string> FeedRegistry::Get(std::string_view key) const {
  auto value = records_.Get(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

nostr::Status FeedRegistry::Set(std::string_view key, std::string_view value) {
  return records_.Put(key, value);
}

nostr::Status FeedRegistry::Walk(
    const std::function<void(std::string_view key, std::string_view value)>& visit) const {
  return records_.Walk("", std::numeric_limits<size_t>::max(), visit);
}

nostr::Status FeedRegistry::WalkFrom(
    std::string_view from, size_t limit,
    const std::function<void(std::string_view key, std::string_view value)>& visit) const {
  return records_.Walk(from, limit, visit);
}

}  // namespace bridge
