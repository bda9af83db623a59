/*
 * Resolves an author in two steps, registry record and then parsed feed, and gives up at the first
 * that yields nothing, so a caller gets both or neither.
 */
#include "bridge/feed_lookup.h"

#include "bridge/relay.h"

namespace bridge {

std::optional<RegisteredFeed> lookupFeed(Relay& relay, const std::string& author) {
  std::optional<std::string> value = relay.registry().Get(author);
  if (!value) return std::nullopt;
  auto entity = decodeEntity(*value);
  if (!entity) {
    relay.log().Print("got invalid json from db at key " + author + ": " +
                      entity.error().message());
    return std::nullopt;
  }
  auto feed = relay.feeds().parseFeed(entity->URL);
  if (!feed) {
    relay.log().Print("failed to parse feed at url " + quoteLoggedURL(entity->URL) + ": " +
                      feed.error().message());
    return std::nullopt;
  }
  // Moved only here, since the parse and its log line still read the URL.
  return RegisteredFeed{std::move(*entity), std::move(*feed)};
}

}  // namespace bridge
