#include "bridge/web/api_routes.h"

#include "bridge/web/api_feeds.h"
#include "bridge/web/api_opml.h"
#include "bridge/web/context_routes.h"
#include "bridge/web/health_handlers.h"
#include "bridge/web/nip05_handler.h"
#include "bridge/web/registration_budget.h"
#include "bridge/web/web_context.h"

namespace bridge {

void addApiRoutes(const WebContext& web, quobin::Router& router) {
  routeLater(router, "/api/feeds", web, handleApiFeeds, kRegistrationsRunningPerAddress);
  route(router, "/api/feeds/{key}", web, handleApiFeed);
  // Answered from the local store and memory: never behind registrations.
  route(router, "/.well-known/nostr.json", web, handleNostrJson, quobin::RouteWork::kQuick);
  routeLater(router, "/api/opml", web, handleImportOpml, kImportsRunningPerAddress);
  route(router, "/opml", web, handleExportOpml);
  route(router, "/metrics", web, handleMetrics, quobin::RouteWork::kQuick);
  route(router, "/healthz", web, handleHealthz, quobin::RouteWork::kQuick);
  route(router, "/healthz/live", web, handleLive, quobin::RouteWork::kQuick);
  route(router, "/healthz/ready", web, handleReady, quobin::RouteWork::kQuick);
}

}  // namespace bridge
