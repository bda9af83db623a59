#pragma once
// OPML in and out:
//   POST /api/opml   an OPML 1.0/2.0 document; registers every feed in it as /create does, at
//                    most kOpmlConcurrency at once for one client address and twice that
//                    across all imports (registration_slots.h), and answers 200 with
//                    {"results":[...]}, one per feed in document order: {"xmlUrl","status",
//                    "feed"} with the registered feed, or {"xmlUrl","status","error"}
//                    (statuses as POST /api/feeds gives them). A document that cannot be read
//                    is 400 {"error":"..."} and registers nothing.
//   GET  /opml       every registered feed as OPML 2.0.
// The import answers later, holding no thread while its registrations download; safe from any
// thread.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bridge/web/api_feeds.h"
#include "bridge/web/opml_reader.h"
#include "framework/deferred_response.h"
#include "framework/http.h"

namespace bridge {

struct WebContext;

inline constexpr std::ptrdiff_t kOpmlConcurrency = 8;

// One outline's registration: 201 with the feed, or the status and what failed.
struct ImportResult {
  std::string xmlUrl;
  int status = 0;
  std::optional<FeedRecord> feed;
  std::string error;
};

// Registers every feed of `feeds` as POST /api/opml does, for the client at `address`; `done`
// runs once with the results in document order (empty ones for outlines skipped because the
// client left).
void startOpmlImport(const WebContext& web, quobin::HttpResponder responder, std::string address,
                     std::vector<OpmlFeed> feeds,
                     std::function<void(std::vector<ImportResult>)> done);

void handleImportOpml(const WebContext& web, const quobin::HttpRequest& request,
                      quobin::HttpResponder responder);
void handleExportOpml(const WebContext& web, const quobin::HttpRequest& request,
                      quobin::HttpResponse& response);

}  // namespace bridge
