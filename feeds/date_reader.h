#pragma once
// Lenient reading of the dates found in feeds. Stateless apart from the read-only time-zone
// database; safe from any thread.

#include <optional>
#include <string_view>

#include "nostr/timestamp.h"

namespace feeds {

// The instant a feed date names, or nullopt when the text (trimmed) is empty or matches no
// known layout. Never an error.
std::optional<nostr::Timestamp> parseFeedDate(std::string_view text);

// parseFeedDate as if the server's local time zone were the time-zone database's zone
// `localZoneName` (no local zone when the name is unknown); for tests.
std::optional<nostr::Timestamp> parseFeedDateInLocalZone(std::string_view text,
                                                         std::string_view localZoneName);

}  // namespace feeds
