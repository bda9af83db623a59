#include "bridge/web/app_search.h"

#include <algorithm>
#include <utility>

#include "bridge/core/entity.h"
#include "bridge/web/html_builder.h"
#include "bridge/web/web_context.h"
#include "nostr/text.h"

namespace bridge {

namespace {

char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool holds(std::string_view text, std::string_view query) {
  return std::ranges::search(text, query, [](char a, char b) { return folded(a) == folded(b); })
                 .begin() != text.end() ||
         query.empty();
}

void append(std::string& out, std::string_view text) { appendHtmlEscaped(out, text); }

}  // namespace

bool feedMatches(const FeedRecord& feed, std::string_view query) {
  return holds(feed.url, query) || (feed.name && holds(*feed.name, query)) ||
         (feed.title && holds(*feed.title, query));
}

nostr::Result<SearchPage> searchFeeds(const WebContext& web, std::string_view query,
                                      std::string_view after, const SearchBounds& bounds) {
  SearchPage page;
  std::string from = after.empty() ? "" : std::string(after) + '\0';
  while (page.scanned < bounds.scannedPerRequest) {
    const std::size_t room =
        std::min(bounds.recordsPerWalk, bounds.scannedPerRequest - page.scanned);
    // The walk only collects: the names and titles are read after it, with no read open.
    std::vector<std::pair<std::string, std::string>> records;
    std::size_t visited = 0;
    auto walked =
        web.registry.WalkFrom(from, room, [&](std::string_view key, std::string_view value) {
          ++visited;
          auto entity = decodeEntity(value);
          records.emplace_back(std::string(key), entity ? std::move(entity->URL) : std::string());
        });
    if (!walked) return std::unexpected(walked.error());
    for (auto& [key, url] : records) {
      ++page.scanned;
      if (!url.empty()) {
        FeedRecord feed = feedRecord(web, key, url);
        if (feedMatches(feed, query)) page.matches.push_back(std::move(feed));
      }
      if (page.matches.size() == bounds.matchesPerPage) {
        page.next = key;
        return page;
      }
    }
    if (visited < room) return page;  // the registry's end
    from = records.back().first + '\0';
  }
  // Stopped at the bound; the next stretch starts after the last key looked at.
  page.next = from.substr(0, from.size() - 1);
  return page;
}

std::string appSearchPage(std::string_view query, const nostr::Result<SearchPage>& found,
                          const AppAddresses& addresses) {
  std::string out = appDocumentStart("Search");
  out += "<section class='card'><h1>Find a registered feed</h1>";
  appendSearchForm(out, query);
  if (query.empty()) return out + "</section>" + appDocumentEnd();
  if (!found) {
    out += "<p class='failure'>The registry could not be read: ";
    append(out, found.error().message());
    out += "</p></section>";
    return out + appDocumentEnd();
  }
  out += "<p id='search-summary'>" + std::to_string(found->matches.size()) +
         (found->matches.size() == 1 ? " feed" : " feeds") + " found among " +
         std::to_string(found->scanned) + " looked at.</p><ul class='feeds'>";
  for (const FeedRecord& feed : found->matches) appendFeedItem(out, feed, addresses);
  out += "</ul>";
  if (found->next) {
    out += "<p class='more'><a id='search-more' href='/search?q=";
    append(out, nostr::percentEncode(query) + "&after=" + nostr::percentEncode(*found->next));
    out += "'>Search further</a></p>";
  }
  out += "</section>";
  return out + appDocumentEnd();
}

}  // namespace bridge
