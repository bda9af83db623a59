#pragma once
// The events of a feed as today's Nostr clients show them: plain text, valid UTF-8 throughout,
// times that do not move between queries, and a NIP-48 proxy tag that names each note's source.
// Like event_conversion.h, the functions return unsigned events, only read the shared cached
// feed and keep no state, so any thread may call them at any time.

#include <string>
#include <string_view>

#include "feeds/feed.h"
#include "nostr/event.h"
#include "nostr/timestamp.h"

namespace feeds::nip01 {

// The profile: content {"about":…,"name":…[,"picture":…][,"website":Link]} with the title and
// description as plain text; created_at the feed's PublishedAt, else `undated` (the time the
// feed was registered).
nostr::Event feedToSetMetadata(std::string_view pubkey, const Feed& feed, nostr::Timestamp undated);

// The note: the title as a plain first line, an empty line, the description as plain text
// (else the item's content), the whole cut on a character boundary to at most 249 bytes and "…"
// when longer than 250 bytes, then an empty line and the link; parts that are empty are left
// out with their empty line.
// Tags: ["proxy", feedURL "#" percent-encoded GUID (else Link), "rss"]. created_at the item's
// PublishedAt, else its UpdatedAt, else `undated` (the time the relay first saw the item).
nostr::Event itemToTextNote(std::string_view pubkey, std::string_view feedURL, const FeedItem& item,
                            nostr::Timestamp undated);

// What an item is known by across downloads: its GUID, else its Link, else the hex SHA-256 of
// its title and description.
std::string itemIdentity(const FeedItem& item);

// The note text alone.
std::string noteContent(const FeedItem& item);

}  // namespace feeds::nip01
