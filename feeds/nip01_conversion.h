#pragma once
// The events of a feed as today's Nostr clients show them: plain text, valid UTF-8 throughout,
// times that do not move between queries, and a NIP-48 proxy tag that names each note's source.
// Like event_conversion.h, the functions return unsigned events, only read the shared cached
// feed and keep no state, so any thread may call them at any time.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "feeds/feed.h"
#include "nostr/event.h"
#include "nostr/timestamp.h"

namespace feeds::nip01 {

// Characters of title and description a note keeps by default (NOTE_LENGTH).
inline constexpr std::size_t kNoteLength = 250;
// Dates later than this after the time of the call are taken for mistakes, like those before
// 1970: the event is then undated.
inline constexpr int64_t kFutureSlackSeconds = 24 * 3600;

// The date an event takes from its source when there is a believable one: of `dates`, the
// first set between 1970 and a day after `now`; nullopt when none is.
std::optional<nostr::Timestamp> believableDate(
    std::initializer_list<std::optional<nostr::Timestamp>> dates, nostr::Timestamp now);
std::optional<nostr::Timestamp> itemDate(const FeedItem& item, nostr::Timestamp now);

// The profile: content {"about":…,"name":…[,"picture":…][,"website":…][,"nip05":…],"bot":true}:
// the description as readable text; the title as plain text, else the host of `feedURL`; the
// image's URL and the channel's own link (never a stand-in for it) resolved against xml:base,
// the document's link or `feedURL`, each only when it is a web address; `nip05` when given.
// created_at the feed's PublishedAt when believable, else `undated` (the time the feed was
// registered).
nostr::Event feedToSetMetadata(std::string_view pubkey, const Feed& feed, nostr::Timestamp undated,
                               std::string_view feedURL = {}, std::string_view nip05 = {});

// The note: the title as a plain first line, an empty line, the description (else the item's
// content) as readable text, the whole cut after a word to at most `noteLength` characters
// with "…"; then an empty line and the link, resolved; then an empty line and the URL of each
// medium on a line of its own. Parts that are empty are left out with their empty line.
// Tags: ["proxy", feedURL "#" percent-encoded GUID (else Link), "rss"], an imeta tag per
// medium, a "t" tag per hashtag of the categories. created_at the item's believable
// PublishedAt, else UpdatedAt, else `undated` (the time the relay first saw the item).
nostr::Event itemToTextNote(std::string_view pubkey, std::string_view feedURL, const FeedItem& item,
                            nostr::Timestamp undated, std::size_t noteLength = kNoteLength);

// What an item is known by across downloads: its GUID, else its Link, else the hex SHA-256 of
// its title and description.
std::string itemIdentity(const FeedItem& item);

// The note text alone.
std::string noteContent(const FeedItem& item, std::string_view feedURL = {},
                        std::size_t noteLength = kNoteLength);

}  // namespace feeds::nip01
