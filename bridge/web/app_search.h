#pragma once
// The app page's search over the registered feeds: a walk of the registry in key order from
// where the last page stopped, matching the query against each feed's title (while it is
// cached), NIP-05 name and URL, without regard to ASCII case. One request reads at most
// kScannedPerRequest records and shows at most kMatchesPerPage feeds, so a stranger's query
// costs a bounded amount of work whatever the registry holds; the page links to the next
// stretch. Safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/web/api_feeds.h"
#include "bridge/web/app_page.h"
#include "nostr/error.h"

namespace bridge {

struct WebContext;

inline constexpr std::size_t kMaxQueryBytes = 200;

struct SearchPage {
  std::vector<FeedRecord> matches;
  // The last key looked at when the search stopped short of the registry's end: the next
  // stretch starts after it.
  std::optional<std::string> next;
  std::size_t scanned = 0;
};

struct SearchBounds {
  std::size_t scannedPerRequest = 1000;
  std::size_t matchesPerPage = 50;
  std::size_t recordsPerWalk = 250;
};

// Whether `feed`'s title, name or URL holds `query` (ASCII case folded).
bool feedMatches(const FeedRecord& feed, std::string_view query);

// The feeds after the key `after` ("" from the first) that match `query`.
nostr::Result<SearchPage> searchFeeds(const WebContext& web, std::string_view query,
                                      std::string_view after, const SearchBounds& bounds = {});

// The search page: the form, then the matches and a link to go on, or what was wrong.
std::string appSearchPage(std::string_view query, const nostr::Result<SearchPage>& found,
                          const AppAddresses& addresses);

}  // namespace bridge
