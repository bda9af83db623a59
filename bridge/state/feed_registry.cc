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
  if (IsHidden(key)) return std::nullopt;
  auto value = records_.Get(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

nostr::Result<std::optional<std::string>> FeedRegistry::Find(std::string_view key) const {
  if (IsHidden(key)) return std::nullopt;
  return records_.Get(key);
}

nostr::Status FeedRegistry::Set(std::string_view key, std::string_view value) {
  return records_.Put(key, value);
}

nostr::Status FeedRegistry::Erase(std::string_view key) { return records_.Erase(key); }

nostr::Status FeedRegistry::Walk(
    const std::function<void(std::string_view key, std::string_view value)>& visit) const {
  return WalkFrom("", std::numeric_limits<size_t>::max(), visit);
}

nostr::Status FeedRegistry::WalkFrom(
    std::string_view from, size_t limit,
    const std::function<void(std::string_view key, std::string_view value)>& visit) const {
  if (moderation_ == nullptr || !moderation_->BansPubkeys()) {
    return records_.Walk(from, limit, visit);
  }
  // Hidden records do not count toward the limit: walk on past them until it is met.
  std::string next(from);
  while (limit > 0) {
    std::size_t seen = 0;
    std::size_t hidden = 0;
    std::string last;
    auto walked = records_.Walk(next, limit, [&](std::string_view key, std::string_view value) {
      ++seen;
      last = key;
      if (IsHidden(key)) {
        ++hidden;
        return;
      }
      visit(key, value);
    });
    if (!walked) return walked;
    if (hidden == 0 || seen < limit) return {};
    limit = hidden;
    next = last + '\0';
  }
  return {};
}

}  // namespace bridge
