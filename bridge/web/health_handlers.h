#pragma once
// The operator's two routes: "/metrics", every metric in the Prometheus text format, and
// "/healthz", 200 "ok" while the relay serves and its registry can be read, else 503 with the
// reason. Safe from any thread.

#include "framework/http.h"

namespace bridge {

struct WebContext;

void handleMetrics(const WebContext& web, const quobin::HttpRequest& request,
                   quobin::HttpResponse& response);
void handleHealthz(const WebContext& web, const quobin::HttpRequest& request,
                   quobin::HttpResponse& response);

}  // namespace bridge
