#pragma once
// Lenient reading of the dates found in feeds. Stateless apart from the read-only time-zone
// database; safe from any thread.

#include <optional>
#include <string_view>

#include "nostr/timestamp.h"

namespace feeds {

// How zone abbreviations are read beyond UTC, GMT and those of the server's local zone.
struct DateRules {
  // EST -5, EDT -4, CST -6, CDT -5, MST -7, MDT -6, PST -8, PDT -7 hours when the server's
  // zone does not define them (otherwise such a date reads as UTC).
  bool northAmericanZones = false;
  // Zone abbreviations read in any case ("pdt", "Pst"); otherwise only in capitals.
  bool anyCaseZones = false;
  // RFC 5322 comments ("(PDT)") are dropped and folded white space (line breaks, tabs, runs of
  // spaces) reads as one space; otherwise such a date matches no layout.
  bool comments = false;
};

// The instant a feed date names, or nullopt when the text (trimmed) is empty or matches no
// known layout. Never an error. The server's local zone is TZ's when TZ is set.
std::optional<nostr::Timestamp> parseFeedDate(std::string_view text, const DateRules& rules = {});

// parseFeedDate as if the server's local time zone were the time-zone database's zone
// `localZoneName` (no local zone when the name is unknown); for tests.
std::optional<nostr::Timestamp> parseFeedDateInLocalZone(std::string_view text,
                                                         std::string_view localZoneName,
                                                         const DateRules& rules = {});

}  // namespace feeds
