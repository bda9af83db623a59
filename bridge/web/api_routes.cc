#include "bridge/web/api_routes.h"

#include "bridge/web/api_feeds.h"
#include "bridge/web/api_opml.h"
#include "bridge/web/health_handlers.h"
#include "bridge/web/nip05_handler.h"
#include "bridge/web/registration_budget.h"
#include "bridge/web/web_context.h"

namespace bridge {

namespace {

// A route whose handler takes the web context first.
template <typename Handler>
void route(quobin::Router& router, const char* path, const WebContext& web, Handler handler,
           quobin::RouteWork work = quobin::RouteWork::kMayBlock, std::size_t perAddress = 0) {
  router.Handle(
      path,
      [&web, handler](const quobin::HttpRequest& request, quobin::HttpResponse& response) {
        handler(web, request, response);
      },
      {}, work, perAddress);
}

}  // namespace

void addApiRoutes(const WebContext& web, quobin::Router& router) {
  route(router, "/api/feeds", web, handleApiFeeds, quobin::RouteWork::kMayBlock,
        kRegistrationsRunningPerAddress);
  route(router, "/api/feeds/{key}", web, handleApiFeed);
  // Answered from the local store and memory: never behind registrations.
  route(router, "/.well-known/nostr.json", web, handleNostrJson, quobin::RouteWork::kQuick);
  route(router, "/api/opml", web, handleImportOpml, quobin::RouteWork::kMayBlock,
        kImportsRunningPerAddress);
  route(router, "/opml", web, handleExportOpml);
  route(router, "/metrics", web, handleMetrics, quobin::RouteWork::kQuick);
  route(router, "/healthz", web, handleHealthz, quobin::RouteWork::kQuick);
}

}  // namespace bridge
