#pragma once
// The two plain HTTP endpoints of the bridge: the page at "/" and the registration at
// "/create". Handlers run on the framework's worker pool, several at once; the registration
// answers later, once it has fetched the page and the feed, holding no thread meanwhile.

#include "framework/deferred_response.h"
#include "framework/http.h"

namespace bridge {

struct WebContext;

// 200, Content-Type "text/html", the page with one row per registry record that decodes,
// written while the registry is read (see WebPageBody).
void handleWebpage(const WebContext& web, const quobin::HttpRequest& request,
                   quobin::HttpResponse& response);

// Registers the feed behind the query parameter "url" and answers, as plain text, with the
// feed URL and its public key, or with the reason it could not. The route's handler answers
// through `responder`; the other waits for the answer on this thread.
void handleCreateFeed(const WebContext& web, const quobin::HttpRequest& request,
                      quobin::HttpResponder responder);
void handleCreateFeed(const WebContext& web, const quobin::HttpRequest& request,
                      quobin::HttpResponse& response);

}  // namespace bridge
