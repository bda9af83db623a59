#include "bridge/web/health_handlers.h"

#include "bridge/web/registry_outage.h"
#include "bridge/web/web_context.h"

namespace bridge {

void handleMetrics(const WebContext& web, const quobin::HttpRequest&,
                   quobin::HttpResponse& response) {
  response.status = 200;
  response.SetHeader("Content-Type", kMetricsContentType);
  response.body = web.metrics.Scrape();
}

void handleHealthz(const WebContext& web, const quobin::HttpRequest&,
                   quobin::HttpResponse& response) {
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  // One record read through the store shows that it answers.
  const nostr::Status read = registryReadable(web.registry);
  if (!read) {
    response.status = 503;
    response.body = "registry unreadable: " + read.error().message() + "\n";
    return;
  }
  response.status = 200;
  response.body = "ok\n";
}

void handleLive(const WebContext&, const quobin::HttpRequest&, quobin::HttpResponse& response) {
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.status = 200;
  response.body = "ok\n";
}

void handleReady(const WebContext& web, const quobin::HttpRequest&,
                 quobin::HttpResponse& response) {
  response.SetHeader("Content-Type", "text/plain; charset=utf-8");
  response.status = 503;
  // The listeners first: asking them costs nothing, the read a query.
  if (web.readiness != nullptr) {
    std::string down;
    for (const std::string& part : web.readiness->Unready()) {
      down += (down.empty() ? "" : ", ") + part;
    }
    if (!down.empty()) {
      response.body = "not ready: not listening: " + down + "\n";
      return;
    }
  }
  const nostr::Status read = registryReadable(web.registry);
  if (!read) {
    response.body = "not ready: registry unreadable: " + read.error().message() + "\n";
    return;
  }
  response.status = 200;
  response.body = "ok\n";
}

}  // namespace bridge
