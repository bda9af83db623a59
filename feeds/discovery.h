#pragma once
// Feed discovery: turning what a visitor pasted (a feed's URL or a page that announces one)
// into the URL of the feed to register.
//
// The program creates one discovery client at start, a CurlFetcher with
// discoveryClientOptions() (5 s for the whole exchange, up to 10 redirects), and passes it to
// every call; getFeedURL keeps no state of its own, so many registrations may run it at once.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "feeds/http_fetcher.h"
#include "feeds/pending_call.h"

namespace feeds {

// Media-type fragments that mark a feed, in the order in which they are tried, both against a
// response's Content-Type and against the `type` of a page's `link` elements.
inline constexpr std::string_view kFeedTypeFragments[] = {
    "rss+xml", "atom+xml", "feed+json", "text/xml", "application/xml",
};

// `url` itself when the server answers it with a feed media type; else, for an HTML page, the
// target of the first `link` element announcing a feed (absolute targets as written, others
// joined onto `url`); else "". Every failure, from a bad URL to a page announcing nothing,
// gives "".
std::string getFeedURL(HttpFetcher& client, std::string_view url);

using FeedURLDone = std::function<void(std::string feedURL)>;

// getFeedURL without holding the caller's thread, on HttpFetcher::StartGet: `done` runs once
// with what getFeedURL would have returned, on the fetcher's thread, at once on this one, or,
// when the answer is a page to read, on `pageWork` (reading a large page is no work for a
// fetcher's thread). Cancelling stops the download; `done` then runs with "".
PendingHandle discoverFeedURL(HttpFetcher& client, std::string_view url, const Executor& pageWork,
                              FeedURLDone done);

// The link target that an HTML page announces for the feed types above, joined onto `pageUrl`
// as getFeedURL does; "" when there is none.
std::string feedLinkOfPage(std::string_view html, std::string_view pageUrl);

}  // namespace feeds
