#pragma once
// Reading JSON Feed 1.0 and 1.1 documents into a Feed. Keeps all state per call; safe from any
// thread.

#include <optional>
#include <string_view>

#include "feeds/date_reader.h"
#include "feeds/feed.h"
#include "nostr/error.h"

namespace feeds {

// The length of the well-formed JSON value that starts at `text[0]`, or nullopt when none does.
// Leading white space is not skipped; what follows the value is not examined. Never recurses, so
// deep nesting is safe.
std::optional<size_t> jsonValueLength(std::string_view text);

// Reads the JSON Feed document `text` (starting at its "{"). An error when it is not a single
// well-formed JSON value, when data follows that value, or when a field has the wrong type.
nostr::Result<Feed> readJsonFeed(std::string_view text, const DateRules& dates = {});

}  // namespace feeds
