#pragma once
// An item as a NIP-23 long-form article: an addressable event (kind 30023) whose "d" tag is the
// item's identity, so a changed item replaces its article in clients, and whose content is the
// item's HTML as Markdown. The note of the same item names it with an "a" tag. Unsigned events,
// like the other conversions; stateless, safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "feeds/article_parts.h"
#include "feeds/feed.h"
#include "nostr/event.h"
#include "nostr/timestamp.h"

namespace feeds::nip23 {

// A summary longer than this many bytes is cut on a character and ends with "…".
inline constexpr std::size_t kSummaryMaxBytes = 1000;

// Whether the item has an article: content other than white space.
bool hasArticle(const FeedItem& item);

// The article's "d" tag: the item's identity (nip01::itemIdentity), valid UTF-8.
std::string articleIdentifier(const FeedItem& item);

// What names the article of `item` by `pubkey`: "30023:<pubkey>:<d>".
std::string articleAddress(std::string_view pubkey, const FeedItem& item);

// The article of an item that has one: content the Markdown of the item's content; tags
// ["d", identity], ["title", plain title], ["summary", plain description], ["image", URL],
// ["published_at", seconds], ["t", hashtag] each, those without a value left out. created_at
// the time it last changed (`parts.updated`), so the newest version replaces the others;
// `undated` stands for a date the item does not give.
std::optional<nostr::Event> itemToArticle(std::string_view pubkey, std::string_view feedURL,
                                          const FeedItem& item, nostr::Timestamp undated,
                                          const ArticleParts& parts = articleParts());

// Adds to `note` of `item` the "a" tag that names its article, when it has one.
void nameArticle(nostr::Event& note, std::string_view pubkey, const FeedItem& item);

}  // namespace feeds::nip23
