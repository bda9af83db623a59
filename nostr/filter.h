#pragma once
// The Nostr filter record (NIP-01): decoding from JSON, matching events, comparing filters.
// Stateless functions; safe from any thread. filterMatches and filtersEqual never block.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/error.h"
#include "nostr/event.h"
#include "nostr/timestamp.h"

namespace nostr {

// Tag name (the member name without its leading "#") to the accepted values.
using TagConditions = std::map<std::string, std::vector<std::string>>;

struct Filter {
  // Absent and present-but-empty lists differ: an empty list matches nothing.
  std::optional<std::vector<std::string>> ids;
  std::optional<std::vector<int64_t>> kinds;
  std::optional<std::vector<std::string>> authors;
  TagConditions tagConditions;
  std::optional<Timestamp> since;
  std::optional<Timestamp> until;
  int64_t limit = 0;

  friend bool operator==(const Filter&, const Filter&) = default;
};

using Filters = std::vector<Filter>;

Result<Filter> decodeFilter(std::string_view json);
// `event` may be null (no event): false.
bool filterMatches(const Filter& filter, const Event* event);
bool filtersEqual(const Filter& a, const Filter& b);

}  // namespace nostr
