#include "bridge/api_routes.h"

#include "bridge/api_feeds.h"
#include "bridge/api_opml.h"
#include "bridge/health_handlers.h"
#include "bridge/nip05_handler.h"
#include "bridge/registration_budget.h"
#include "bridge/relay.h"

namespace bridge {

namespace {

// A route whose handler takes the relay first.
template <typename Handler>
void route(quobin::Router& router, const char* path, Relay& relay, Handler handler,
           quobin::RouteWork work = quobin::RouteWork::kMayBlock, std::size_t perAddress = 0) {
  router.Handle(
      path,
      [&relay, handler](const quobin::HttpRequest& request, quobin::HttpResponse& response) {
        handler(relay, request, response);
      },
      {}, work, perAddress);
}

}  // namespace

void addApiRoutes(Relay& relay, quobin::Router& router) {
  route(router, "/api/feeds", relay, handleApiFeeds, quobin::RouteWork::kMayBlock,
        kRegistrationsRunningPerAddress);
  route(router, "/api/feeds/{key}", relay, handleApiFeed);
  // Answered from the local store and memory: never behind registrations.
  route(router, "/.well-known/nostr.json", relay, handleNostrJson, quobin::RouteWork::kQuick);
  route(router, "/api/opml", relay, handleImportOpml, quobin::RouteWork::kMayBlock,
        kImportsRunningPerAddress);
  route(router, "/opml", relay, handleExportOpml);
  route(router, "/metrics", relay, handleMetrics, quobin::RouteWork::kQuick);
  route(router, "/healthz", relay, handleHealthz, quobin::RouteWork::kQuick);
}

}  // namespace bridge
