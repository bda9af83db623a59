#pragma once
// The operator's routes: "/metrics", every metric in the Prometheus text format; "/healthz",
// 200 "ok" while the relay serves and its registry can be read, else 503 with the reason;
// "/healthz/live", 200 "ok" whenever the process answers at all (restart it when not); and
// "/healthz/ready", 200 "ok" while the registry can be read and every listener of the instance
// is connected, else 503 "not ready: " and why (take it out of the balancer meanwhile). With
// LMDB an instance that serves is ready. Safe from any thread.

#include "framework/http.h"

namespace bridge {

struct WebContext;

void handleMetrics(const WebContext& web, const quobin::HttpRequest& request,
                   quobin::HttpResponse& response);
void handleHealthz(const WebContext& web, const quobin::HttpRequest& request,
                   quobin::HttpResponse& response);
void handleLive(const WebContext& web, const quobin::HttpRequest& request,
                quobin::HttpResponse& response);
void handleReady(const WebContext& web, const quobin::HttpRequest& request,
                 quobin::HttpResponse& response);

}  // namespace bridge
