#pragma once
// What a long-form article takes from its item beyond the item's own fields: where its relative
// URLs point, its header image, its hashtags and its dates. One place, so that the article and
// the note read an item alike. Stateless; safe from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feeds/feed.h"
#include "nostr/timestamp.h"

namespace feeds {

struct ArticleParts {
  // `reference` (a link or image target of the content) as the article writes it.
  std::string (*url)(std::string_view feedURL, const FeedItem& item, std::string_view reference);
  // The header image's URL, if the item names one.
  std::optional<std::string> (*image)(std::string_view feedURL, const FeedItem& item);
  // The hashtags of its categories, lower case, one word each.
  std::vector<std::string> (*hashtags)(const FeedItem& item);
  // When it was first published, and when last changed; `undated` when the item does not say.
  nostr::Timestamp (*published)(const FeedItem& item, nostr::Timestamp undated);
  nostr::Timestamp (*updated)(const FeedItem& item, nostr::Timestamp undated);
};

// The parts the articles are built with.
const ArticleParts& articleParts();

}  // namespace feeds
