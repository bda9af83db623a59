#pragma once
// The distinct filters of a list, for the update pass over every live subscription.
//
// The result is the list of first occurrences in order: a filter is left out when an earlier
// kept filter `have` gives filtersEqual(have, filter). Filters whose lists hold no repeated
// element (all that clients normally send) are found through a hash of their contents, so the
// work grows with the number of filters, not with its square. Pure; safe from any thread.

#include <vector>

#include "nostr/filter.h"

namespace quobin {

std::vector<nostr::Filter> distinctFilters(const std::vector<nostr::Filter>& filters);

}  // namespace quobin
