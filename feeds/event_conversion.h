#pragma once
// Turning a parsed feed into what Nostr clients see: its profile (kind 0) and one text note
// (kind 1) per item. The events are unsigned (id and sig empty) and carry the public key the
// caller passes; the caller signs them. Both functions only read their inputs, which are the
// shared cached records, and keep no state, so any thread may call them at any time.

#include <cstddef>
#include <string>
#include <string_view>

#include "feeds/feed.h"
#include "nostr/event.h"

namespace feeds {

// Notes longer than this many bytes are cut to kNoteCutBytes bytes followed by "…".
inline constexpr std::size_t kNoteMaxBytes = 250;
inline constexpr std::size_t kNoteCutBytes = 249;
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
inline constexpr std::string_view kParagraphBreak = "\n\n";

// An unsigned event of `kind` with no tags.
nostr::Event unsignedEvent(std::string_view pubkey, nostr::Timestamp createdAt, int64_t kind,
                           std::string content);

// The profile: content {"about":Description "\n\n" Link,"name":Title[,"picture":Image.URL]}
// written without white space and HTML-safe escaped; created_at the feed's PublishedAt, else
// the time of the call.
nostr::Event feedToSetMetadata(std::string_view pubkey, const Feed& feed);

// The profile JSON text alone.
std::string profileContent(const Feed& feed);

// The note: "**Title**\n\n" (when there is a title), the tag-stripped Description, the whole
// cut to 249 bytes and "…" when longer than 250 bytes, then "\n\n" and the Link; created_at
// the item's PublishedAt, else its UpdatedAt, else the time of the call.
nostr::Event itemToTextNote(std::string_view pubkey, const FeedItem& item);

// The note text alone.
std::string noteContent(const FeedItem& item);

}  // namespace feeds
