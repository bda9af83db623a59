#include "bridge/web/health_handlers.h"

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
  auto read = web.registry.WalkFrom("", 1, [](std::string_view, std::string_view) {});
  if (!read) {
    response.status = 503;
    response.body = "registry unreadable: " + read.error().message() + "\n";
    return;
  }
  response.status = 200;
  response.body = "ok\n";
}

}  // namespace bridge
