#include "bridge/events/feed_lookup.h"

namespace bridge {

std::optional<RegisteredFeed> FeedLookup::Find(const std::string& author) const {
  std::optional<Entity> entity = Registered(author);
  if (!entity) return std::nullopt;
  auto feed = feeds_.parseFeed(entity->URL);
  if (!feed) {
    LogFeedFailure(entity->URL, feed.error());
    return std::nullopt;
  }
  return RegisteredFeed{std::move(*entity), std::move(*feed)};
}

std::optional<Entity> FeedLookup::Registered(const std::string& author) const {
  auto found = FindRecord(author);
  if (!found) return std::nullopt;
  return std::move(*found);
}

nostr::Result<std::optional<Entity>> FeedLookup::FindRecord(const std::string& author) const {
  auto value = registry_.Find(author);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::nullopt;
  auto entity = decodeEntity(**value);
  if (!entity) {
    log_.Print("got invalid json from db at key " + author + ": " + entity.error().message());
    return std::nullopt;
  }
  return std::move(*entity);
}

void FeedLookup::LogFeedFailure(const std::string& url, const nostr::Error& error) const {
  log_.Print("failed to parse feed at url " + quoteLoggedURL(url) + ": " + error.message());
}

}  // namespace bridge
