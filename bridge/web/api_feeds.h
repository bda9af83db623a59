#pragma once
// The JSON API of the registry:
//   GET  /api/feeds?after=<key>&limit=N   a page of feeds in key order (N from 1 to 1000,
//                                         default 100), {"feeds":[...],"next":<key>|null}
//   GET  /api/feeds/<hex key or npub>     one feed
//   POST /api/feeds {"url":"..."}         registers as /create does; 201 with the feed
// A feed is {"url","pubkey","npub","nprofile","name","title"}: nprofile carries PUBLIC_URL's
// ws(s) address as relay hint when it is set, title is the feed's while it is cached (else
// null). Errors are {"error":"..."} with 400 (bad input), 404, 405, 422 (not a feed), 502
// (the feed's server failed) or 504 (it timed out). Handlers run on the worker pool; a
// registration answers later, holding no thread while it downloads. Safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "framework/deferred_response.h"
#include "framework/http.h"

namespace bridge {

struct WebContext;

inline constexpr size_t kMaxApiBody = 64 * 1024;

// The registry key named by a path segment: 64 hex digits in either case, or an npub.
std::optional<std::string> feedKeyOf(std::string_view segment);

// A feed as the API gives it, and as the app page shows it.
struct FeedRecord {
  std::string url;
  std::string pubkey;
  std::optional<std::string> npub;
  std::optional<std::string> nprofile;  // with PUBLIC_URL's ws(s) address as relay hint
  std::optional<std::string> name;      // the NIP-05 name's local part
  std::optional<std::string> title;     // while the feed is cached
};

FeedRecord feedRecord(const WebContext& web, std::string_view pubkey, std::string_view url);
// The feed's JSON object.
std::string feedRecordJson(const FeedRecord& record);
std::string feedRecordJson(const WebContext& web, std::string_view pubkey, std::string_view url);

// "/api/feeds": GET lists, POST registers.
void handleApiFeeds(const WebContext& web, const quobin::HttpRequest& request,
                    quobin::HttpResponder responder);
// "/api/feeds/{key}".
void handleApiFeed(const WebContext& web, const quobin::HttpRequest& request,
                   quobin::HttpResponse& response);

}  // namespace bridge
