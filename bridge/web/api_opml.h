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

#include "framework/deferred_response.h"
#include "framework/http.h"

namespace bridge {

struct WebContext;

inline constexpr std::ptrdiff_t kOpmlConcurrency = 8;

void handleImportOpml(const WebContext& web, const quobin::HttpRequest& request,
                      quobin::HttpResponder responder);
void handleExportOpml(const WebContext& web, const quobin::HttpRequest& request,
                      quobin::HttpResponse& response);

}  // namespace bridge
