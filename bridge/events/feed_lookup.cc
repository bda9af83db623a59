#include "bridge/events/feed_lookup.h"

namespace bridge {

std::optional<RegisteredFeed> FeedLookup::Find(const std::string& author) const {
  std::optional<std::string> value = registry_.Get(author);
  if (!value) return std::nullopt;
  auto entity = decodeEntity(*value);
  if (!entity) {
    log_.Print("got invalid json from db at key " + author + ": " + entity.error().message());
    return std::nullopt;
  }
  auto feed = feeds_.parseFeed(entity->URL);
  if (!feed) {
    log_.Print("failed to parse feed at url " + quoteLoggedURL(entity->URL) + ": " +
               feed.error().message());
    return std::nullopt;
  }
  return RegisteredFeed{std::move(*entity), std::move(*feed)};
}

}  // namespace bridge
