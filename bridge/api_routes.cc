#include "bridge/api_routes.h"

#include "bridge/api_feeds.h"
#include "bridge/api_opml.h"
#include "bridge/health_handlers.h"
#include "bridge/nip05_handler.h"
#include "bridge/relay.h"

namespace bridge {

namespace {

// A route whose handler takes the relay first.
template <typename Handler>
void route(quobin::Router& router, const char* path, Relay& relay, Handler handler) {
  router.Handle(path, [&relay, handler](const quobin::HttpRequest& request,
                                        quobin::HttpResponse& response) {
    handler(relay, request, response);
  });
}

}  // namespace

void addApiRoutes(Relay& relay, quobin::Router& router) {
  route(router, "/api/feeds", relay, handleApiFeeds);
  route(router, "/api/feeds/{key}", relay, handleApiFeed);
  route(router, "/.well-known/nostr.json", relay, handleNostrJson);
  route(router, "/api/opml", relay, handleImportOpml);
  route(router, "/opml", relay, handleExportOpml);
  route(router, "/metrics", relay, handleMetrics);
  route(router, "/healthz", relay, handleHealthz);
}

}  // namespace bridge
