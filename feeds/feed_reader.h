#pragma once
// Reading a downloaded feed document: format detection and the RSS, Atom and JSON Feed readers.
// Works on the bytes in place; keeps all state per call; safe from any thread.

#include <string_view>

#include "feeds/date_reader.h"
#include "feeds/feed.h"
#include "nostr/error.h"

namespace feeds {

// "Failed to detect feed type" when the body is none of the three formats; the reader's own
// error for a recognised document of the wrong structure. Item contents are kept.
// `dates` says how zone abbreviations are read.
nostr::Result<Feed> readFeed(std::string_view body, const DateRules& dates = {});

}  // namespace feeds
