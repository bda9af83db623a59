#include "feeds/article_parts.h"

namespace feeds {
namespace {

// References as the feed writes them; resolving them against the item's base, the document's
// link or the feed's URL is the notes' rule, which the articles take when the notes have it.
std::string referenceAsWritten(std::string_view, const FeedItem&, std::string_view reference) {
  return std::string(reference);
}

// The feed's media and categories reach the item with the notes' media and hashtags; until
// then an article names neither.
std::optional<std::string> noImage(std::string_view, const FeedItem&) { return std::nullopt; }

std::vector<std::string> noHashtags(const FeedItem&) { return {}; }

nostr::Timestamp publishedAt(const FeedItem& item, nostr::Timestamp undated) {
  return item.PublishedAt ? *item.PublishedAt : item.UpdatedAt ? *item.UpdatedAt : undated;
}

// Never before its publication, which a feed may date later than its update.
nostr::Timestamp updatedAt(const FeedItem& item, nostr::Timestamp undated) {
  const nostr::Timestamp published = publishedAt(item, undated);
  return item.UpdatedAt && *item.UpdatedAt > published ? *item.UpdatedAt : published;
}

constexpr ArticleParts kParts{
    .url = referenceAsWritten,
    .image = noImage,
    .hashtags = noHashtags,
    .published = publishedAt,
    .updated = updatedAt,
};

}  // namespace

const ArticleParts& articleParts() { return kParts; }

}  // namespace feeds
