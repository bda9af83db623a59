#include "feeds/article_parts.h"

#include "feeds/hashtags.h"
#include "feeds/nip01_conversion.h"
#include "feeds/note_media.h"

namespace feeds {
namespace {

// The notes' rule: against the item's base, the document's link or the feed's URL.
std::string resolved(std::string_view feedURL, const FeedItem& item, std::string_view reference) {
  return absoluteURL(feedURL, item.Base, reference);
}

// The first image the note shows.
std::optional<std::string> firstImage(std::string_view feedURL, const FeedItem& item) {
  for (const NoteMedium& medium : noteMedia(item, feedURL)) {
    if (medium.media->kind == FeedMedia::Kind::kImage) return medium.url;
  }
  return std::nullopt;
}

std::vector<std::string> hashtags(const FeedItem& item) { return hashtagsOf(item.Categories); }

// Dates as the notes believe them: between 1970 and a day after `undated` (when the relay first
// saw the item), else `undated`.
nostr::Timestamp publishedAt(const FeedItem& item, nostr::Timestamp undated) {
  return nip01::itemDate(item, undated).value_or(undated);
}

// Never before its publication, which a feed may date later than its update.
nostr::Timestamp updatedAt(const FeedItem& item, nostr::Timestamp undated) {
  const nostr::Timestamp published = publishedAt(item, undated);
  const std::optional<nostr::Timestamp> updated =
      nip01::believableDate({item.UpdatedAt}, undated);
  return updated && *updated > published ? *updated : published;
}

constexpr ArticleParts kParts{
    .url = resolved,
    .image = firstImage,
    .hashtags = hashtags,
    .published = publishedAt,
    .updated = updatedAt,
};

}  // namespace

const ArticleParts& articleParts() { return kParts; }

}  // namespace feeds
